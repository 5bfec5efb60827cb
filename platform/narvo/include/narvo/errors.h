// Errors the runtime throws to its callers.
#ifndef NARVO_ERRORS_H
#define NARVO_ERRORS_H

#include <narvo/export.h>

#include <stdexcept>
#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

// A stream was read past its end or written past its allocated size, or a peer's bytes do not
// form the value being decoded.
class NARVO_API StreamError : public std::runtime_error {
 public:
  explicit StreamError(const std::string& what);
  ~StreamError() override;
};

// The peer could not answer a call: its stub threw (what() carries the peer's text) or gave no
// reply. The connection stays usable.
class NARVO_API RemoteError : public std::runtime_error {
 public:
  explicit RemoteError(const std::string& what);
  ~RemoteError() override;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
