// Base of every stub: makes one local object reachable over one connection.
#ifndef NARVO_ISTUB_H
#define NARVO_ISTUB_H

#include <narvo/export.h>

#include <cstdint>
#include <memory>

namespace zelk {
namespace proglibs {
namespace narvo {

class ByteStream;
class ConnectionHandler;

class NARVO_API IStub {
 public:
  IStub();
  virtual ~IStub();
  virtual int GetObjectId() = 0;
  virtual void* GetObjectPointer() = 0;
  // Runs one call. `message` is positioned after the object id; the result is the reply, or an
  // empty pointer when the stub does not support the call. Runs with no runtime lock held.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  // Counting of the references the peer holds. The runtime serialises these per stub.
  virtual void IncreaseReferenceCount() = 0;
  virtual int DecreaseReferenceCount(int count) = 0;
  virtual bool Accepts(std::int32_t value) = 0;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
