// Stand-in for an outside console tool (vswhere, clang++, powershell, winget,
// curl, tar, cmake, ninja...). One program, copied under each name a test
// needs. A copy named <stem>.exe:
//   - appends a record of the call to <stem>.record beside itself: its full
//     command line, its working folder and, when the arguments hold
//     "-File <path>", the exact bytes of that file (read while it still exists);
//   - then runs the first section of <stem>.scenario that applies to its
//     command line. Without a scenario it prints nothing and exits with 0.
//
// Scenario text (written by tests/doubles/tool_double_scenario.cpp): one action
// per line, fields separated by single spaces, each field escaped (\\ \s \r \n
// \t \xHH), so a field never holds a raw space or line end.
//   when <text>           starts a section that applies when the command
//                         line (UTF-8) contains <text>
//   otherwise             starts a section that always applies
//   out <bytes>           writes to standard output, no line end added
//   err <bytes>           writes to standard error
//   out_repeat <n> <bytes>  writes <bytes> n times to standard output
//   sleep <ms>
//   mkdir <path>          creates the folder and its parents
//   file <path> <bytes>   writes a file (parent folders created)
//   copy <from> <to>      copies a file (parent folders of <to> created)
//   stdin                 reads standard input to its end and records it
//   out_env <name>        writes the value of an environment variable (UTF-8)
//                         to standard output, nothing when it is unset
//   unzip                 extracts the ZIP archive its command line names,
//                         either tar's "-xmf <zip> -C <dest>" or PowerShell's
//                         "Expand-Archive -LiteralPath '<zip>' -DestinationPath
//                         ([...WildcardPattern]::Escape('<dest>'))" (with ''
//                         for an apostrophe); on failure it
//                         prints why to standard error and exits with 1
//   write_output <bytes>  writes the file named after "-o" on its command line
//                         (or in a "@file" response file), the way a compiler
//                         or linker leaves its output; parent folders created.
//                         A write that fails (a full disk) deletes what it
//                         wrote, prints why and exits with 1: a failed link
//                         leaves no output
//   copy_output <from>    copies a file to that "-o" file, failing alike
//   crash                 dies from an access violation
//   exit <code>           exits with the signed decimal code
// Lines before the first section header form a section that always applies.

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs windows.h first
// clang-format on

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/text_encoding.h"

namespace {

// The project's own conversions: UTF-8 for records, UTF-16 for paths.
std::string ToUtf8(const std::wstring& text) { return brackenmoore::assets::PathToUtf8(text); }
std::wstring FromUtf8(const std::string& text) { return brackenmoore::assets::Utf8ToWide(text); }

std::wstring LongForm(const std::wstring& path);

// Started by its short (8.3) name, as programs under long paths are, the
// double still finds its scenario by its long name.
std::wstring ModulePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const std::wstring given = LongForm(buffer);
  std::wstring long_name(32768, L'\0');
  const DWORD length = GetLongPathNameW(given.c_str(), long_name.data(), 32768);
  if (length == 0 || length >= 32768) return buffer;
  long_name.resize(length);
  if (long_name.rfind(L"\\\\?\\", 0) == 0) long_name.erase(0, 4);
  return long_name;
}

// The "\\?\" form of a long full path, so the double also works where it
// is installed under a path longer than MAX_PATH.
std::wstring LongForm(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.rfind(L"\\\\", 0) == 0 || path.size() < 3 ||
      path[1] != L':') {
    return path;
  }
  std::wstring full = path;
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  return L"\\\\?\\" + full;
}

bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
  FILE* file = _wfopen(LongForm(path).c_str(), L"rb");
  if (!file) return false;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) bytes->append(chunk, got);
  std::fclose(file);
  return true;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes, const wchar_t* mode) {
  FILE* file = _wfopen(LongForm(path).c_str(), mode);
  if (!file) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

void CreateFolders(const std::wstring& path) {
  for (size_t pos = path.find_first_of(L"\\/", 3); pos != std::wstring::npos;
       pos = path.find_first_of(L"\\/", pos + 1)) {
    CreateDirectoryW(LongForm(path.substr(0, pos)).c_str(), nullptr);
  }
  CreateDirectoryW(LongForm(path).c_str(), nullptr);
}

void CreateParentFolders(const std::wstring& file) {
  const size_t slash = file.find_last_of(L"\\/");
  if (slash != std::wstring::npos) CreateFolders(file.substr(0, slash));
}

std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char code = field[++i];
    switch (code) {
      case 's':
        out += ' ';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        if (i + 2 < field.size()) {
          out += static_cast<char>(std::strtoul(field.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += code;
        break;
    }
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    fields.push_back(Unescape(line.substr(start, space - start)));
    if (space == std::string::npos) return fields;
    start = space + 1;
  }
}

struct Section {
  bool applies = false;
  std::vector<std::vector<std::string>> actions;
};

// The actions of the first section that applies to `command_line`.
std::vector<std::vector<std::string>> ChooseActions(const std::string& scenario,
                                                    const std::string& command_line) {
  std::vector<Section> sections(1);
  sections.back().applies = true;
  size_t start = 0;
  while (start < scenario.size()) {
    size_t end = scenario.find('\n', start);
    if (end == std::string::npos) end = scenario.size();
    std::string line = scenario.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = SplitFields(line);
    if (fields[0] == "when") {
      sections.emplace_back();
      sections.back().applies =
          fields.size() > 1 && command_line.find(fields[1]) != std::string::npos;
    } else if (fields[0] == "otherwise") {
      sections.emplace_back();
      sections.back().applies = true;
    } else {
      sections.back().actions.push_back(std::move(fields));
    }
  }
  // The leading section only counts when it holds actions or stands alone.
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i == 0 && sections[0].actions.empty() && sections.size() > 1) continue;
    if (sections[i].applies) return sections[i].actions;
  }
  return {};
}

void WriteHandle(DWORD which, const std::string& bytes) {
  HANDLE handle = GetStdHandle(which);
  DWORD written = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && !bytes.empty()) {
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

std::string ReadStandardInput() {
  std::string bytes;
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(handle, chunk, sizeof(chunk), &got, nullptr) && got > 0) bytes.append(chunk, got);
  return bytes;
}

std::string Field(const std::string& name, const std::string& bytes) {
  return name + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

// The file named after a "-File" argument (any letter case), if any.
bool ScriptArgument(std::wstring* path) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return false;
  bool found = false;
  for (int i = 1; i + 1 < count && !found; ++i) {
    if (_wcsicmp(argv[i], L"-File") == 0) {
      *path = argv[i + 1];
      found = true;
    }
  }
  LocalFree(argv);
  return found;
}

uint32_t ReadLittleEndian(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  }
  return value;
}

// The entry's bytes, stored or deflated, checked against its size and CRC.
bool ReadEntryData(const std::string& zip, size_t data, uint32_t method, uint32_t packed_size,
                   uint32_t size, uint32_t crc, std::string* out, std::string* why) {
  if (method == 0) {
    *out = zip.substr(data, packed_size);
  } else if (method == 8) {
    out->assign(size, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
      *why = "inflateInit2 failed";
      return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
    stream.avail_in = packed_size;
    stream.next_out = reinterpret_cast<Bytef*>(out->data());
    stream.avail_out = size;
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced != size) {
      *why = "corrupt deflate data";
      return false;
    }
  } else {
    *why = "unsupported compression method " + std::to_string(method);
    return false;
  }
  if (out->size() != size) {
    *why = "wrong entry size";
    return false;
  }
  const uLong actual_crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out->data()),
                                 static_cast<uInt>(out->size()));
  if (actual_crc != crc) {
    *why = "CRC mismatch";
    return false;
  }
  return true;
}

// Writes every entry of the ZIP file `archive` below the folder `dest`.
bool ExtractZip(const std::wstring& archive, const std::wstring& dest, std::string* why) {
  std::string zip;
  if (!ReadWholeFile(archive, &zip)) {
    *why = "cannot open " + ToUtf8(archive);
    return false;
  }
  const DWORD dest_attributes = GetFileAttributesW(dest.c_str());
  if (dest_attributes == INVALID_FILE_ATTRIBUTES || !(dest_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = "cannot change to " + ToUtf8(dest);
    return false;
  }
  // The end record sits at the end, before a comment of at most 64 KiB.
  size_t end_record = std::string::npos;
  for (size_t at = zip.size() >= 22 ? zip.size() - 22 : std::string::npos;
       at != std::string::npos && zip.size() - at <= 22 + 0xffff; --at) {
    if (ReadLittleEndian(zip, at, 4) == 0x06054b50) {
      end_record = at;
      break;
    }
    if (at == 0) break;
  }
  if (end_record == std::string::npos) {
    *why = "not a ZIP archive";
    return false;
  }
  const uint32_t entries = ReadLittleEndian(zip, end_record + 10, 2);
  size_t pos = ReadLittleEndian(zip, end_record + 16, 4);
  for (uint32_t i = 0; i < entries; ++i) {
    if (pos + 46 > zip.size() || ReadLittleEndian(zip, pos, 4) != 0x02014b50) {
      *why = "damaged central directory";
      return false;
    }
    const uint32_t method = ReadLittleEndian(zip, pos + 10, 2);
    const uint32_t crc = ReadLittleEndian(zip, pos + 16, 4);
    const uint32_t packed_size = ReadLittleEndian(zip, pos + 20, 4);
    const uint32_t size = ReadLittleEndian(zip, pos + 24, 4);
    const uint32_t name_length = ReadLittleEndian(zip, pos + 28, 2);
    const size_t skip =
        46 + name_length + ReadLittleEndian(zip, pos + 30, 2) + ReadLittleEndian(zip, pos + 32, 2);
    const size_t local = ReadLittleEndian(zip, pos + 42, 4);
    if (pos + 46 + name_length > zip.size()) {
      *why = "damaged central directory";
      return false;
    }
    const std::string name = zip.substr(pos + 46, name_length);
    pos += skip;
    if (local + 30 > zip.size() || ReadLittleEndian(zip, local, 4) != 0x04034b50) {
      *why = "damaged local header of " + name;
      return false;
    }
    const size_t data =
        local + 30 + ReadLittleEndian(zip, local + 26, 2) + ReadLittleEndian(zip, local + 28, 2);
    if (data + packed_size > zip.size()) {
      *why = "truncated entry " + name;
      return false;
    }
    if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos ||
        ("/" + name + "/").find("/../") != std::string::npos) {
      *why = "unsafe entry name " + name;
      return false;
    }
    std::wstring target = dest + L"\\" + FromUtf8(name);
    for (wchar_t& c : target) {
      if (c == L'/') c = L'\\';
    }
    if (name.back() == '/') {
      CreateFolders(target);
      continue;
    }
    std::string bytes;
    if (!ReadEntryData(zip, data, method, packed_size, size, crc, &bytes, why)) {
      *why += " in " + name;
      return false;
    }
    CreateParentFolders(target);
    if (!WriteWholeFile(target, bytes, L"wb")) {
      *why = "cannot write " + ToUtf8(target);
      return false;
    }
  }
  return true;
}

// The single-quoted PowerShell string that follows `key` in `text`, with ''
// read as one apostrophe.
bool QuotedAfter(const std::wstring& text, const std::wstring& key, std::wstring* value) {
  size_t at = text.find(key + L"'");
  if (at == std::wstring::npos) return false;
  value->clear();
  for (at += key.size() + 1; at < text.size(); ++at) {
    if (text[at] != L'\'') {
      *value += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == L'\'') {
      *value += L'\'';
      ++at;
    } else {
      return true;
    }
  }
  return false;
}

// The archive and destination that the command line names.
bool UnzipArguments(std::wstring* archive, std::wstring* dest) {
  const std::wstring command_line = GetCommandLineW();
  if (command_line.find(L"Expand-Archive") != std::wstring::npos) {
    if (!QuotedAfter(command_line, L"-LiteralPath ", archive) ||
        !QuotedAfter(command_line,
                     L"-DestinationPath ([System.Management.Automation.WildcardPattern]::Escape(",
                     dest)) {
      return false;
    }
    // Expand-Archive creates its destination.
    CreateFolders(*dest);
    return true;
  }
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line.c_str(), &count);
  if (!argv) return false;
  *dest = L".";
  archive->clear();
  for (int i = 1; i + 1 < count; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"-C") {
      *dest = argv[++i];
    } else if (arg.size() > 1 && arg[0] == L'-' && arg.find(L'f') != std::wstring::npos) {
      *archive = argv[++i];
    }
  }
  LocalFree(argv);
  return !archive->empty();
}

// Appends one whole record with a single write to a file opened for appending
// only: copies that run at once (a build's parallel compilers) never mix
// their records.
void AppendRecord(const std::wstring& path, const std::string& bytes) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 200 && file == INVALID_HANDLE_VALUE; ++attempt) {
    file = CreateFileW(LongForm(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Sleep(10);
  }
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

// Splits a response file the way GNU-style drivers read it: whitespace
// separates arguments, double quotes group, a backslash escapes a quote or
// a backslash.
std::vector<std::wstring> SplitResponseFile(const std::wstring& text) {
  std::vector<std::wstring> args;
  std::wstring current;
  bool in_arg = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\\' && i + 1 < text.size() && (text[i + 1] == L'"' || text[i + 1] == L'\\')) {
      current += text[++i];
      in_arg = true;
    } else if (c == L'"') {
      quoted = !quoted;
      in_arg = true;
    } else if (!quoted && (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n')) {
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(current);
  return args;
}

// The file after "-o" among the arguments, response files included; empty
// when there is none.
std::wstring OutputArgument() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return {};
  std::vector<std::wstring> args;
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = argv[i];
    std::string rsp;
    if (arg.size() > 1 && arg[0] == L'@' && ReadWholeFile(arg.substr(1), &rsp)) {
      for (std::wstring& inner : SplitResponseFile(FromUtf8(rsp))) args.push_back(std::move(inner));
    } else {
      args.push_back(arg);
    }
  }
  LocalFree(argv);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == L"-o") return args[i + 1];
  }
  return {};
}

LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* info) {
  // Ends the process the way an unhandled crash does on Windows (exit code =
  // exception code) without Wine starting its debugger.
  ExitProcess(info->ExceptionRecord->ExceptionCode);
}

}  // namespace

int main() {
  const std::wstring module = ModulePath();
  const size_t slash = module.find_last_of(L'\\');
  const std::wstring folder = module.substr(0, slash + 1);
  std::wstring stem = module.substr(slash + 1);
  if (stem.size() > 4 && _wcsicmp(stem.c_str() + stem.size() - 4, L".exe") == 0) {
    stem.resize(stem.size() - 4);
  }
  const std::wstring record_path = folder + stem + L".record";

  const std::string command_line = ToUtf8(GetCommandLineW());
  std::wstring cwd(MAX_PATH * 4, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));

  std::string record =
      "call\n" + Field("command_line", command_line) + Field("working_dir", ToUtf8(cwd));
  std::wstring script_path;
  std::string script;
  if (ScriptArgument(&script_path) && ReadWholeFile(script_path, &script)) {
    record += Field("script", script);
  }
  AppendRecord(record_path, record);

  std::string scenario;
  ReadWholeFile(folder + stem + L".scenario", &scenario);
  for (const std::vector<std::string>& action : ChooseActions(scenario, command_line)) {
    const std::string& verb = action[0];
    const std::string arg1 = action.size() > 1 ? action[1] : std::string();
    const std::string arg2 = action.size() > 2 ? action[2] : std::string();
    if (verb == "out") {
      WriteHandle(STD_OUTPUT_HANDLE, arg1);
    } else if (verb == "err") {
      WriteHandle(STD_ERROR_HANDLE, arg1);
    } else if (verb == "out_repeat") {
      std::string bytes;
      for (long i = std::strtol(arg1.c_str(), nullptr, 10); i > 0; --i) bytes += arg2;
      WriteHandle(STD_OUTPUT_HANDLE, bytes);
    } else if (verb == "sleep") {
      Sleep(static_cast<DWORD>(std::strtoul(arg1.c_str(), nullptr, 10)));
    } else if (verb == "mkdir") {
      CreateFolders(FromUtf8(arg1));
    } else if (verb == "file") {
      CreateParentFolders(FromUtf8(arg1));
      WriteWholeFile(FromUtf8(arg1), arg2, L"wb");
    } else if (verb == "copy") {
      CreateParentFolders(FromUtf8(arg2));
      CopyFileW(LongForm(FromUtf8(arg1)).c_str(), LongForm(FromUtf8(arg2)).c_str(), FALSE);
    } else if (verb == "out_env") {
      const std::wstring name = FromUtf8(arg1);
      const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
      if (size > 0) {
        std::wstring value(size, L'\0');
        value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), size));
        WriteHandle(STD_OUTPUT_HANDLE, ToUtf8(value));
      }
    } else if (verb == "unzip") {
      std::wstring archive, dest;
      std::string why = "cannot find the archive and destination on the command line";
      if (!UnzipArguments(&archive, &dest) || !ExtractZip(archive, dest, &why)) {
        WriteHandle(STD_ERROR_HANDLE, "unzip: " + why + "\r\n");
        ExitProcess(1);
      }
    } else if (verb == "write_output" || verb == "copy_output") {
      const std::wstring output = OutputArgument();
      if (output.empty()) {
        WriteHandle(STD_ERROR_HANDLE, "error: no output file named with -o\r\n");
        ExitProcess(1);
      }
      CreateParentFolders(output);
      const bool written =
          verb == "write_output"
              ? WriteWholeFile(output, arg1, L"wb")
              : CopyFileW(LongForm(FromUtf8(arg1)).c_str(), LongForm(output).c_str(), FALSE) != 0;
      if (!written) {
        // As a real linker does, a failed link leaves no output: under
        // Wine, cmd.exe goes on after "&&" past the failed link and Ninja
        // sees success, so the missing file is what shows the failure.
        DeleteFileW(LongForm(output).c_str());
        WriteHandle(STD_ERROR_HANDLE, "error: cannot write " + ToUtf8(output) + "\r\n");
        ExitProcess(1);
      }
    } else if (verb == "stdin") {
      AppendRecord(record_path, Field("stdin", ReadStandardInput()));
    } else if (verb == "crash") {
      SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
      SetUnhandledExceptionFilter(EndWithExceptionCode);
      RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    } else if (verb == "exit") {
      ExitProcess(static_cast<UINT>(static_cast<int>(std::strtoll(arg1.c_str(), nullptr, 10))));
    }
  }
  return 0;
}
