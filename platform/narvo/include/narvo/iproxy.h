// Base of every proxy: a local stand-in for an object that lives at the other end of a connection.
#ifndef NARVO_IPROXY_H
#define NARVO_IPROXY_H

#include <narvo/export.h>

namespace zelk {
namespace proglibs {
namespace narvo {

class NARVO_API IProxy {
 public:
  IProxy();
  virtual ~IProxy();
  // The id of the remote object on the proxy's connection.
  virtual int GetObjectId() = 0;
  // Called by the runtime each time a reference to the same remote object arrives again.
  virtual void IncreaseReferenceCount() = 0;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
