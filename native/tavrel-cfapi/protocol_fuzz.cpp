// protocol_fuzz.cpp: the connect session's input as the daemon wrote it on
// the helper's standard input (answers to the helper's requests and
// placeholder commands, directory-set bodies among them), read in pieces
// and checked exactly as the session reads it, short of carrying the
// commands out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fuzz_input.hpp"
#include "native/tavrel-cfapi/protocol.hpp"

namespace {

namespace cfapi = tavrel::cfapi;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Serve(int fd) {
  cfapi::LineReader reader(fd);
  while (std::optional<std::string> chunk = reader.Next()) {
    Check(!chunk->empty() && chunk->size() <= cfapi::kInputPiece);
    const std::string_view line = cfapi::StripLineEnd(*chunk);
    if (line.empty()) continue;
    const std::optional<cfapi::CommandKind> kind = cfapi::RecognizeCommand(line);
    if (!kind) {
      if (std::optional<cfapi::Answer> a = cfapi::ParseAnswer(line)) {
        Check(a->id >= 1 && a->id <= cfapi::kLastRequestId);
        (void)cfapi::KindAnswered(a->kind);
        (void)cfapi::DecisionValueValid(a->value);
        (void)cfapi::StagedPathFits(a->value);
      }
      continue;
    }
    std::vector<std::string> body;
    if (*kind == cfapi::CommandKind::kDirectorySet) {
      const std::optional<uint32_t> count = cfapi::DirectorySetBodyCount(line);
      if (!count) return;
      Check(*count <= cfapi::kDirectorySetMaxBody);
      for (uint32_t i = 0; i < *count; i++) {
        std::optional<std::string> b = reader.Next();
        if (!b || b->back() != '\n') return;
        body.push_back(std::move(*b));
      }
    }
    const cfapi::ParsedCommand parsed = cfapi::ParseCommand(*kind, line, std::move(body));
    Check(parsed.kind == *kind);
    const std::string reply = cfapi::ReplyLine(cfapi::ReplyWord(*kind), parsed.id, 0);
    Check(reply.ends_with('\n'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavrel::testing::MemoryFile input;
  input.Hold(std::string_view(reinterpret_cast<const char*>(data), size));
  Serve(input.fd());
  return 0;
}
