// Writes the seed corpus of every fuzz target: valid messages made with the library's own
// encoders. Usage: fuzz_make_seeds OUTDIR (OUTDIR/<target>/<name> is written).
#include "fuzz_support.h"

#include "frame.h"
#include "hello.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using namespace fuzzsupport;
using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::BoolMarshaller;
using zelk::proglibs::narvo::IntMarshaller;
using zelk::proglibs::narvo::StringMarshaller;
using Bytes_ = std::vector<unsigned char>;

// Set by main before the first Save; each target's folder is created below it.
std::filesystem::path outDir;
// One connection serves all the encoders in this file; main closes it once the last seed is
// written.
auto connection = std::make_shared<FakeConnection>(true);
auto brokers = MakeInterfaceBrokers();

void Save(const std::string& target, const std::string& name, const Bytes_& bytes) {
  std::filesystem::create_directories(outDir / target);
  // Truncating makes a rerun replace a seed of the same name instead of leaving old bytes at its
  // end.
  std::ofstream out(outDir / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends what `encode` writes into a stream of exactly `size` bytes.
template <typename F>
void Put(Bytes_& out, int size, F encode) {
  // The size has to come from the SizeOf that matches the encoder, because the whole stream,
  // Size() bytes, is appended whatever the encoder wrote.
  auto stream = std::make_shared<ByteStream>(size);
  encode(stream);
  out.insert(out.end(), stream->Data(), stream->Data() + stream->Size());
}
void PutInt(Bytes_& out, int v) {
  Put(out, IntMarshaller::SizeOf(v), [&](auto s) { IntMarshaller::Encode(s, v, connection); });
}
void PutBool(Bytes_& out, bool v) {
  Put(out, BoolMarshaller::SizeOf(v), [&](auto s) { BoolMarshaller::Encode(s, v, connection); });
}
void PutString(Bytes_& out, const std::string& v) {
  Put(out, StringMarshaller::SizeOf(v), [&](auto s) { StringMarshaller::Encode(s, v, connection); });
}
void PutValue(Bytes_& out, const TestValue& v) {
  Put(out, TestValueMarshaller::SizeOf(v),
      [&](auto s) { TestValueMarshaller::Encode(s, v, connection, brokers); });
}
void PutMedia(Bytes_& out, const MediaId& v) {
  Put(out, MediaIdMarshaller::SizeOf(v),
      [&](auto s) { MediaIdMarshaller::Encode(s, v, connection, brokers); });
}
void PutId(Bytes_& out, std::int32_t id) {
  // Copies the four bytes in the machine's own order: 7 becomes 07 00 00 00 on a little-endian
  // host. Object ids, method ids and enum values all go through here.
  unsigned char raw[4];
  std::memcpy(raw, &id, 4);
  out.insert(out.end(), raw, raw + 4);
}
// Module id and method id: the call header after the object id.
Bytes_ Call(int method, unsigned char module = 1) {
  // Five bytes in all: on a little-endian host Call(10) gives 01 0A 00 00 00. The default module 1
  // is the id FakeConnection::GetModuleId returns for "vorlu".
  Bytes_ out{module};
  PutId(out, method);
  return out;
}

// Between them these three cover a number alone, a text alone, and both optional fields present at
// once.
const TestValue kInt(TESTVALUETYPE_INT_TYPE, std::nullopt, 5);
const TestValue kText(TESTVALUETYPE_STRING_TYPE, std::string("ready"), std::nullopt);
const TestValue kBoth(TESTVALUETYPE_STRING_TYPE, std::string(""), -7);
const MediaId kMedia("plain", "A4", true, false, 210, 297, 80, "white", 2, -1);

// Observer calls: arguments after the header.
std::vector<std::pair<std::string, Bytes_>> ObserverCalls() {
  std::vector<std::pair<std::string, Bytes_>> calls;
  Bytes_ b;
  // Assigning a new Call to b drops the previous message, and emplace_back stores a copy, so each
  // seed holds exactly one call.
  b = Call(10); PutInt(b, 1); calls.emplace_back("release", b);
  // The enum result goes in as a plain four-byte value after the two strings, in the parameter
  // order of testStartResult.
  b = Call(11); PutString(b, "printhead"); PutString(b, "nozzle-check"); PutId(b, 2);
  calls.emplace_back("testStartResult", b);
  b = Call(12); PutString(b, "printhead"); PutString(b, "nozzle-check");
  calls.emplace_back("testStarted", b);
  b = Call(13); PutString(b, "printhead"); PutString(b, "nozzle-check"); PutString(b, "50%");
  calls.emplace_back("testMessage", b);
  b = Call(14); PutString(b, "g"); PutString(b, "n"); PutString(b, "speed"); PutValue(b, kInt);
  calls.emplace_back("testValueChanged", b);
  b = Call(15); PutString(b, "g"); PutString(b, "n"); calls.emplace_back("testStopped", b);
  b = Call(16); PutString(b, "g"); PutString(b, "n"); PutString(b, "v"); PutValue(b, kText);
  calls.emplace_back("testValueRequested", b);
  b = Call(17); PutString(b, "g"); PutString(b, "n"); PutId(b, 2); calls.emplace_back("testEnded", b);
  // Method 0 lies outside the ids 10 to 17 used above, so this seed leads to the handling of an
  // unknown method.
  b = Call(0); calls.emplace_back("unsupported", b);
  return calls;
}

std::vector<std::pair<std::string, Bytes_>> DiagnosticsCalls() {
  std::vector<std::pair<std::string, Bytes_>> calls;
  Bytes_ b;
  b = Call(3); PutInt(b, 1); calls.emplace_back("release", b);
  // An interface argument travels as an object id, not as the object's contents; here the observer
  // is number 7.
  b = Call(4); PutId(b, 7); calls.emplace_back("unregisterClient", b);
  b = Call(5); PutString(b, "printhead"); PutString(b, "nozzle-check"); PutBool(b, true);
  PutValue(b, kBoth); calls.emplace_back("startTest", b);
  b = Call(6); PutString(b, "printhead"); PutString(b, "nozzle-check"); calls.emplace_back("stopTest", b);
  b = Call(7); PutString(b, "g"); PutString(b, "n"); PutString(b, "input");
  calls.emplace_back("sendTestInput", b);
  b = Call(8); PutString(b, "g"); PutString(b, "n"); PutString(b, "v"); PutValue(b, kText);
  calls.emplace_back("setTestValue", b);
  b = Call(9); PutString(b, "g"); PutString(b, "n"); PutMedia(b, kMedia);
  calls.emplace_back("setTestMedia", b);
  // The calls above use 3 to 9. The method ids of the three interfaces do not overlap, and 18
  // belongs to none of the lists here.
  b = Call(18); calls.emplace_back("unsupported", b);
  return calls;
}

std::vector<std::pair<std::string, Bytes_>> ManagementCalls() {
  std::vector<std::pair<std::string, Bytes_>> calls;
  Bytes_ b;
  // The only call made with module 0: five zero bytes with no arguments.
  b = Call(0, 0); calls.emplace_back("handshake", b);
  b = Call(1); PutInt(b, 1); calls.emplace_back("release", b);
  b = Call(2); PutId(b, 3); calls.emplace_back("registerClient", b);
  // Method 5 is startTest in DiagnosticsCalls, so this is a number in use, but sent to the wrong
  // interface.
  b = Call(5); calls.emplace_back("unsupported", b);
  return calls;
}

// A CALL frame of the runtime carrying `message` for `objectId`.
Bytes_ Frame(std::uint32_t kind, std::uint32_t requestId, const Bytes_& payload) {
  zelk::proglibs::narvo::WireHeader header{};
  // Counts the payload only, not the header: a call to object 0 with the bare handshake message
  // has 4 + 5 = 9 bytes.
  header.length = static_cast<std::uint32_t>(payload.size());
  header.kind = kind;
  header.requestId = requestId;
  // Only calls, kind 3, carry a chain id; the replies and errors built below leave it zero.
  header.chainId = kind == 3 ? 0x1234 : 0;
  Bytes_ out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes_ CallFrame(std::uint32_t requestId, std::int32_t objectId, const Bytes_& message) {
  Bytes_ payload;
  // The object id must come first, ahead of the module and method ids that Call wrote.
  PutId(payload, objectId);
  payload.insert(payload.end(), message.begin(), message.end());
  return Frame(3, requestId, payload);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  // Lives until main returns, so the runtime's reports during encoding and Close go to its sink
  // instead of being written out.
  QuietReports quiet;

  for (const auto& [name, value] :
       {std::pair<std::string, TestValue>{"default", TestValue()}, {"int", kInt}, {"text", kText},
        {"both", kBoth}}) {
    Bytes_ b;
    PutValue(b, value);
    Save("value_testvalue", name, b);
  }
  {
    Bytes_ b;
    PutMedia(b, kMedia);
    Save("value_mediaid", "a4", b);
    Bytes_ e;
    PutMedia(e, MediaId());
    Save("value_mediaid", "default", e);
  }
  {
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"type_int", "TESTVALUETYPE_INT_TYPE"}, {"result_ok", "STARTTESTRESULT_OK"},
        {"reason_timeout", "TESTENDEDREASON_TIMEOUT"}};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Each seed is an index byte, a four-byte number and the enum's name without a terminating
      // zero. For result_ok, i is 1, so the file starts with 1, then the number 2, then the text.
      Bytes_ b{static_cast<unsigned char>(i)};
      PutId(b, static_cast<int>(i) + 1);
      b.insert(b.end(), texts[i].second.begin(), texts[i].second.end());
      Save("value_enums", texts[i].first, b);
    }
  }
  {
    // The values appended below must keep the order of the kinds listed here, or the bytes would
    // be read as the wrong types.
    Bytes_ b{4, 0, 1, 2, 3};  // int, byte, bool, string
    PutInt(b, -2);
    b.push_back(9);
    PutBool(b, true);
    PutString(b, "nozzle");
    Save("base_marshallers", "one_of_each", b);
  }
  // Each interface has its own target folder, so names that recur, such as release and
  // unsupported, do not overwrite each other.
  for (const auto& [name, bytes] : ManagementCalls()) Save("stub_management", name, bytes);
  for (const auto& [name, bytes] : DiagnosticsCalls()) Save("stub_diagnostics", name, bytes);
  for (const auto& [name, bytes] : ObserverCalls()) Save("stub_observer", name, bytes);

  {
    // Byte 0: the limit (0 the default, 1 a small one); byte 1: the size of the pieces fed.
    Bytes_ b{0, 3};
    Bytes_ frames = CallFrame(1, 0, Call(0, 0));
    b.insert(b.end(), frames.begin(), frames.end());
    // Answers request 1, the id of the call before it, and follows with no gap, so a reader has to
    // find the frame boundary from the length field.
    Bytes_ reply = Frame(4, 1, Bytes_{1, 2, 3, 4});
    b.insert(b.end(), reply.begin(), reply.end());
    Save("frame", "call_and_reply", b);
    Bytes_ small{1, 0};
    Bytes_ error = Frame(6, 2, Bytes_{'n', 'o'});
    small.insert(small.end(), error.begin(), error.end());
    Save("frame", "error_small_limit", small);
  }
  {
    zelk::proglibs::narvo::Hello hello;
    hello.modules = {"vorlu"};
    // The leading byte tells the two seeds apart: 0 before a Hello, 1 before a HelloAck.
    Bytes_ b{0};
    Bytes_ encoded = zelk::proglibs::narvo::EncodeHello(hello);
    b.insert(b.end(), encoded.begin(), encoded.end());
    Save("hello", "client", b);
    zelk::proglibs::narvo::HelloAck ack;
    ack.checksum = "C25EF9AB36F92140232FA584B7CB6102";
    ack.moduleIds = zelk::proglibs::narvo::AssignModuleIds({"vorlu", "other"});
    Bytes_ a{1};
    encoded = zelk::proglibs::narvo::EncodeHelloAck(ack);
    a.insert(a.end(), encoded.begin(), encoded.end());
    Save("hello", "server", a);
  }
  {
    // The whole client flow as the server's connection sees it: handshake, registerClient with
    // observer 1, then a call on the IDiagnostics the server handed out (id 1) and its release.
    Bytes_ flow = CallFrame(1, 0, Call(0, 0));
    Bytes_ next;
    Bytes_ reg = Call(2);
    // The observer's id on the client's side. It is separate from the id 1 called below, which
    // names an object on the server's side.
    PutId(reg, 1);
    next = CallFrame(2, 0, reg);
    flow.insert(flow.end(), next.begin(), next.end());
    Bytes_ stop = Call(6);
    PutString(stop, "printhead");
    PutString(stop, "nozzle-check");
    next = CallFrame(3, 1, stop);
    flow.insert(flow.end(), next.begin(), next.end());
    // Has to come last: it gives back the single reference from registerClient, and a call to
    // object 1 after it would find nothing.
    Bytes_ release = Call(3);
    PutInt(release, 1);
    next = CallFrame(4, 1, release);
    flow.insert(flow.end(), next.begin(), next.end());
    Save("connection", "client_flow", flow);
    // Nothing in this file hands out object 42, so the call meets an id the connection does not
    // know.
    Save("connection", "unknown_object", CallFrame(5, 42, Call(6)));
    // No call with request id 9 comes before it, so there is no waiting request for this reply to
    // match.
    Bytes_ reply = Frame(4, 9, Bytes_{});
    Save("connection", "stray_reply", reply);
  }
  // The connection is a global, so its registry is emptied here, while the runtime is still fully
  // alive, rather than during static destruction.
  connection->Close();
  std::printf("seeds written to %s\n", outDir.string().c_str());
  return 0;
}
