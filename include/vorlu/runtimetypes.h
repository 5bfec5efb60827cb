// The IPC runtime's types as the interface library's signatures name them.
#ifndef VORLU_RUNTIMETYPES_H
#define VORLU_RUNTIMETYPES_H

#include <narvo/narvo.h>

namespace zelk {
namespace iface {
namespace Vorlu {

using zelk::proglibs::narvo::ByteStream;
using zelk::proglibs::narvo::ConnectionHandler;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::IStub;

struct InterfaceBrokers;

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
