/*
 * Converts the two hello messages to and from bytes and numbers a server's modules. Integers take
 * four bytes in host order and a text is its length followed by its bytes, so a hello with the
 * single module "ab" takes 14 bytes. The decoders read through Reader the same fields in the same
 * order as the encoders append them, so both sides must change together. A decoder gives a result
 * only when every field fits and no byte is left over.
 */
#include "hello.h"

#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

void PutU32(std::vector<unsigned char>& out, std::uint32_t value) {
  unsigned char raw[4];
  std::memcpy(raw, &value, 4);
  out.insert(out.end(), raw, raw + 4);
}

void PutText(std::vector<unsigned char>& out, const std::string& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads from untrusted bytes; every getter fails instead of reading past the end.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : data_(data), left_(size) {}
  bool U32(std::uint32_t& value) {
    if (left_ < 4) return false;
    std::memcpy(&value, data_, 4);
    data_ += 4;
    left_ -= 4;
    return true;
  }
  bool Byte(unsigned char& value) {
    if (left_ < 1) return false;
    value = *data_++;
    --left_;
    return true;
  }
  bool Text(std::string& text) {
    std::uint32_t n;
    // The size limit covers the checksum as well as names. U32 has already used up its 4 bytes
    // when a later test fails, so decoding cannot resume after a failure.
    if (!U32(n) || n > kMaxNameBytes || n > left_) return false;
    text.assign(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    left_ -= n;
    return true;
  }
  bool AtEnd() const { return left_ == 0; }

 private:
  const unsigned char* data_;
  std::size_t left_;
};

}  // namespace

// No limit is applied here: the caller keeps to kMaxModules names of at most kMaxNameBytes each,
// or DecodeHello refuses the result.
std::vector<unsigned char> EncodeHello(const Hello& hello) {
  std::vector<unsigned char> out;
  PutU32(out, hello.version);
  PutU32(out, static_cast<std::uint32_t>(hello.modules.size()));
  for (const auto& name : hello.modules) PutText(out, name);
  return out;
}

std::vector<unsigned char> EncodeHelloAck(const HelloAck& ack) {
  std::vector<unsigned char> out;
  PutU32(out, ack.version);
  PutText(out, ack.checksum);
  PutU32(out, static_cast<std::uint32_t>(ack.moduleIds.size()));
  // The map yields its entries sorted by name, so that is their order on the wire, not the order
  // of the ids.
  for (const auto& entry : ack.moduleIds) {
    PutText(out, entry.first);
    out.push_back(entry.second);
  }
  return out;
}

std::optional<Hello> DecodeHello(const unsigned char* data, std::size_t size) {
  Reader in(data, size);
  Hello hello;
  std::uint32_t count;
  if (!in.U32(hello.version) || !in.U32(count) || count > kMaxModules) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    if (!in.Text(name)) return std::nullopt;
    hello.modules.push_back(std::move(name));
  }
  if (!in.AtEnd()) return std::nullopt;
  return hello;
}

std::optional<HelloAck> DecodeHelloAck(const unsigned char* data, std::size_t size) {
  Reader in(data, size);
  HelloAck ack;
  std::uint32_t count;
  if (!in.U32(ack.version) || !in.Text(ack.checksum) || !in.U32(count) || count > kMaxModules) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name;
    unsigned char id;
    if (!in.Text(name) || !in.Byte(id)) return std::nullopt;
    // If a name comes twice the later id wins. The id is taken as it is, 0 included.
    ack.moduleIds[name] = id;
  }
  if (!in.AtEnd()) return std::nullopt;
  return ack;
}

std::map<std::string, unsigned char> AssignModuleIds(const std::vector<std::string>& modules) {
  std::map<std::string, unsigned char> ids;
  unsigned next = 1;
  for (const auto& name : modules) {
    // Stopping once next is 256 keeps the cast below from turning it into 0; new names after that
    // get no id.
    if (next > kMaxModules) break;
    // A repeated name keeps its first id and uses up no number: a, b, a, c give a=1, b=2, c=3.
    if (ids.emplace(name, static_cast<unsigned char>(next)).second) ++next;
  }
  return ids;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
