// answers.hpp: the answer documents and output lines of tavrel-cfapi.
//
// Every verb answers one JSON document of schema "tavrel.cfapi/v1" on one
// line of standard output; failures carry an HRESULT. The connect session
// writes its protocol lines through the same writer, so lines of the command
// loop and of callback threads never interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/winlayer/cloudfiles/win32_errors.hpp"

namespace tavrel::cfapi {

using HRESULT = winlayer::cloudfiles::HRESULT;

inline constexpr std::string_view kSchema = "tavrel.cfapi/v1";

// A Win32 error e > 0 becomes 0x80070000 + (e & 0xFFFF); 0 and values that
// are already failures pass unchanged.
HRESULT HresultFromWin32(uint32_t e);

// "0x%08lx": 0x and eight lower-case hexadecimal digits.
std::string HexResult(HRESULT hr);

// Appends utf8 as a JSON string, quotes included, byte by byte: tab, line
// feed and carriage return as \t \n \r, quote and backslash escaped, other
// bytes below 0x20 as \u00xx, every byte from 0x20 up (0x7f and UTF-8
// sequences included) unchanged.
void AppendJsonString(std::string& out, std::string_view utf8);

// {"schema":"tavrel.cfapi/v1","ok":true} or with ,"detail":"<text>" when the
// detail is not empty; a whole line ending in "\n".
std::string SuccessDocument(std::string_view detail = {});

// {"schema":"tavrel.cfapi/v1","ok":false,"error":"<code>","hresult":"0x%08lx"}
// and "\n".
std::string FailureDocument(std::string_view code, HRESULT hr);

// The one writer of whole lines for the process. Each line is written whole
// and the descriptor synced under one lock, so lines of different threads
// never mix; their order is the order in which they took the lock.
class LineWriter {
 public:
  // The process-wide writer (standard output unless redirected).
  static LineWriter& Instance();

  // Writes line (formatted by the caller, its own "\n" included) whole.
  // False when the descriptor refuses it; the rest of the line is then lost.
  bool Write(std::string_view line);

  // Points the writer at fd (tests: one end of a pipe); answers the previous
  // descriptor. The writer never closes a descriptor.
  int Redirect(int fd);

 private:
  LineWriter() = default;
  std::mutex mu_;
  int fd_ = 1;
};

// Writes an answer document through the process-wide writer.
inline bool WriteAnswer(std::string_view document) { return LineWriter::Instance().Write(document); }

}  // namespace tavrel::cfapi
