/*
 * Drives the console double from the test's side through two files kept beside each installed
 * copy. A chain of ToolScenario calls gathers one line of text per action, and installing a copy
 * writes that text to its .scenario file, which the double reads again at each start. The double
 * appends its calls to a .record file, which is parsed back here into ToolCall values. Install a
 * copy before running it, and read its calls once the run has ended. The escaping, verbs and field
 * names must match what the double's own program parses and writes.
 */
#include "doubles/tool_double_scenario.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/program_runner.h"
#include "assets/text_encoding.h"

namespace brackenmoore {

namespace {

// The double splits lines at spaces and LF, so those never appear raw.
std::string EscapeField(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Unsigned, because a signed char of 0x80 or above would be negative and pass the
    // control-character test below. UTF-8 bytes thus go out raw, while 0x1b becomes \x1b.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The double drops ".exe" from its own name and appends the extension, so tar.exe pairs with
// tar.record here as well.
std::filesystem::path SiblingFile(const std::filesystem::path& exe, const wchar_t* extension) {
  std::filesystem::path file = exe;
  return file.replace_extension(extension);
}

bool WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a failed last write still shows in the state returned below.
  out.close();
  return static_cast<bool>(out);
}

// Reads "<name> <length>\n<bytes>\n" at `pos`; false at the end or on a
// malformed record.
bool ReadField(const std::string& text, size_t* pos, std::string* name, std::string* value) {
  const size_t line_end = text.find('\n', *pos);
  if (line_end == std::string::npos) return false;
  const std::string header = text.substr(*pos, line_end - *pos);
  const size_t space = header.find(' ');
  *name = header.substr(0, space);
  // A bare name such as "call" has no length and no value; it only marks where a record starts.
  if (space == std::string::npos) {
    value->clear();
    *pos = line_end + 1;
    return true;
  }
  const size_t length = std::stoul(header.substr(space + 1));
  if (line_end + 1 + length > text.size()) return false;
  *value = text.substr(line_end + 1, length);
  *pos = line_end + 1 + length + 1;
  return true;
}

}  // namespace

ToolScenario& ToolScenario::Add(std::string_view verb,
                                std::initializer_list<std::string_view> fields) {
  text_ += verb;
  for (std::string_view field : fields) {
    text_ += ' ';
    text_ += EscapeField(field);
  }
  text_ += '\n';
  return *this;
}

// Later actions belong to this section until the next When or Otherwise. A When added after
// Otherwise is never reached, since the double stops at the first section that applies.
ToolScenario& ToolScenario::When(std::string_view part) { return Add("when", {part}); }
ToolScenario& ToolScenario::Otherwise() { return Add("otherwise", {}); }
ToolScenario& ToolScenario::Out(std::string_view bytes) { return Add("out", {bytes}); }
ToolScenario& ToolScenario::Err(std::string_view bytes) { return Add("err", {bytes}); }
ToolScenario& ToolScenario::OutRepeated(int count, std::string_view bytes) {
  // The temporary string outlives the call, and Add copies the field into text_ before returning.
  // A count of zero or less prints nothing.
  return Add("out_repeat", {std::to_string(count), bytes});
}
ToolScenario& ToolScenario::Wait(int milliseconds) {
  return Add("sleep", {std::to_string(milliseconds)});
}
ToolScenario& ToolScenario::MakeFolder(const std::filesystem::path& folder) {
  return Add("mkdir", {assets::PathToUtf8(folder)});
}
ToolScenario& ToolScenario::Write(const std::filesystem::path& file, std::string_view bytes) {
  return Add("file", {assets::PathToUtf8(file), bytes});
}
ToolScenario& ToolScenario::Copy(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  return Add("copy", {assets::PathToUtf8(from), assets::PathToUtf8(to)});
}
ToolScenario& ToolScenario::ReadStdin() { return Add("stdin", {}); }
ToolScenario& ToolScenario::OutEnv(std::string_view name) { return Add("out_env", {name}); }
ToolScenario& ToolScenario::Unzip() { return Add("unzip", {}); }
ToolScenario& ToolScenario::WriteOutput(std::string_view bytes) {
  return Add("write_output", {bytes});
}
ToolScenario& ToolScenario::CopyOutput(const std::filesystem::path& from) {
  const std::string utf8 = assets::PathToUtf8(from);
  return Add("copy_output", {utf8});
}
ToolScenario& ToolScenario::Crash() { return Add("crash", {}); }
// The double casts the code to unsigned, so -1 ends the process with 0xffffffff. Actions after it
// in the section don't run.
ToolScenario& ToolScenario::Exit(int code) { return Add("exit", {std::to_string(code)}); }

std::filesystem::path ToolDoubleProgram() { return BinaryDirectory() / L"tool_double.exe"; }

bool InstallToolDouble(const std::filesystem::path& exe, const ToolScenario& scenario) {
  std::error_code ec;
  std::filesystem::create_directories(exe.parent_path(), ec);
  // Replaces a copy already there. The folder error above is ignored because a missing folder
  // makes this copy fail too.
  if (!CopyFileW(ToolDoubleProgram().c_str(), exe.c_str(), FALSE)) return false;
  std::filesystem::remove(SiblingFile(exe, L".record"), ec);
  return SetToolScenario(exe, scenario);
}

std::filesystem::path ToolScenarioFile(const std::filesystem::path& exe) {
  return SiblingFile(exe, L".scenario");
}

// Leaves the record alone, so calls made under the earlier scenario stay readable beside the later
// ones.
bool SetToolScenario(const std::filesystem::path& exe, const ToolScenario& scenario) {
  return WriteBytes(ToolScenarioFile(exe), scenario.text());
}

std::vector<ToolCall> ReadToolCalls(const std::filesystem::path& exe) {
  std::ifstream in(SiblingFile(exe, L".record"), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();

  std::vector<ToolCall> calls;
  size_t pos = 0;
  std::string name, value;
  // With no record file the text is empty and the loop ends at once, giving no calls.
  while (ReadField(text, &pos, &name, &value)) {
    if (name == "call") {
      calls.emplace_back();
    } else if (calls.empty()) {
      break;
    } else if (name == "command_line") {
      calls.back().command_line = value;
    } else if (name == "working_dir") {
      calls.back().working_dir = value;
    } else if (name == "script") {
      calls.back().script = value;
    } else if (name == "stdin") {
      // Set but empty when the double read an empty input, unset when it read none. The double
      // appends this field after the call's main record, so it joins the latest call.
      calls.back().stdin_bytes = value;
    }
  }
  return calls;
}

}  // namespace brackenmoore
