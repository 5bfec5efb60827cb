// The connection hello: the client announces its runtime version and modules, the server answers
// with its version, its protocol checksum and the module ids it assigns.
//
// Thread rules: pure functions of their arguments, any thread; decoders read untrusted bytes and
// never past their end.
#ifndef NARVO_SRC_HELLO_H
#define NARVO_SRC_HELLO_H


#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

constexpr std::uint32_t kRuntimeVersion = 1;
// At most this many modules in a hello; names at most kMaxNameBytes each.
constexpr std::uint32_t kMaxModules = 255;
constexpr std::uint32_t kMaxNameBytes = 4096;

struct Hello {
  std::uint32_t version = kRuntimeVersion;
  std::vector<std::string> modules;
};

struct HelloAck {
  std::uint32_t version = kRuntimeVersion;
  std::string checksum;
  std::map<std::string, unsigned char> moduleIds;
};

std::vector<unsigned char> EncodeHello(const Hello& hello);
std::vector<unsigned char> EncodeHelloAck(const HelloAck& ack);
// Empty when the bytes do not form a hello (the version is not checked here).
std::optional<Hello> DecodeHello(const unsigned char* data, std::size_t size);
std::optional<HelloAck> DecodeHelloAck(const unsigned char* data, std::size_t size);

// The ids a server gives its modules: 1, 2, ... in the order registered.
std::map<std::string, unsigned char> AssignModuleIds(
    const std::vector<std::string>& modules);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
