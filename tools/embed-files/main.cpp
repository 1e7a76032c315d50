// Build-time generator of the table of files carried inside the desktop program.
//
//   korvel-embed-files OUTPUT.cpp --root DIR [--file URL_PATH=FILE]...
//
// Every regular file under DIR becomes an entry keyed by its path below DIR with a leading "/";
// each --file adds one more entry under the given path. Entries are compressed with Brotli at
// the highest quality (decompression at run time is cheap whatever the quality).
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string text;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw Failure{"cannot read " + path.string()};
  return bytes.str();
}

std::string compress(const std::string& data, const fs::path& source) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t out_size = out.size();
  const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                        reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (!ok) throw Failure{"cannot compress " + source.string()};
  out.resize(out_size);
  return out;
}

// The key is written into a C++ string literal: anything outside printable ASCII, and the
// characters that mean something inside a literal, are written as escapes.
std::string cpp_string_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string generate(const std::map<std::string, fs::path>& entries) {
  if (entries.empty()) throw Failure{"no files to embed"};
  std::ostringstream out;
  out << "// Generated at build time by tools/embed-files; do not edit.\n"
         "#include \"page/embedded_files.hpp\"\n\n"
         "namespace korvel {\nnamespace {\n\n";
  std::ostringstream table;
  size_t index = 0;
  for (const auto& [key, source] : entries) {
    const std::string data = read_file(source);
    const std::string packed = compress(data, source);
    out << "const unsigned char file_" << index << "[] = {";
    for (size_t i = 0; i < packed.size(); ++i) {
      out << (i % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ',';
    }
    out << "\n};\n\n";
    table << "    {" << cpp_string_literal(key) << ", file_" << index << ", sizeof file_" << index << ", "
          << data.size() << "},\n";
    ++index;
  }
  // Sorted by key (std::map order), which the lookup relies on.
  out << "const EmbeddedFile files[] = {\n"
      << table.str() << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const EmbeddedFile> embedded_files() { return files; }\n\n"
      << "}  // namespace korvel\n";
  return out.str();
}

void add_entry(std::map<std::string, fs::path>& entries, std::string key, fs::path source) {
  if (key.empty() || key.front() != '/') throw Failure{"entry path must start with '/': " + key};
  if (!entries.emplace(key, std::move(source)).second) throw Failure{"duplicate entry " + key};
}

void add_tree(std::map<std::string, fs::path>& entries, const fs::path& root) {
  if (!fs::is_directory(root)) throw Failure{"not a directory: " + root.string()};
  for (const auto& item : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    if (!item.is_regular_file()) continue;
    add_entry(entries, "/" + item.path().lexically_relative(root).generic_string(), item.path());
  }
}

void write_output(const fs::path& output, const std::string& text) {
  // Written beside and renamed, so an interrupted build never leaves half a table behind.
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure{"cannot write " + temporary.string()};
  }
  fs::rename(temporary, output);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw Failure{"usage: korvel-embed-files OUTPUT.cpp --root DIR [--file PATH=FILE]..."};
    const fs::path output = argv[1];
    std::map<std::string, fs::path> entries;
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      if (i + 1 >= argc) throw Failure{"missing value after " + option};
      const std::string value = argv[++i];
      if (option == "--root") {
        add_tree(entries, value);
      } else if (option == "--file") {
        const auto equals = value.find('=');
        if (equals == std::string::npos) throw Failure{"--file needs PATH=FILE: " + value};
        add_entry(entries, value.substr(0, equals), value.substr(equals + 1));
      } else {
        throw Failure{"unknown option " + option};
      }
    }
    write_output(output, generate(entries));
    return 0;
  } catch (const Failure& failure) {
    std::cerr << "korvel-embed-files: " << failure.text << '\n';
  } catch (const std::exception& error) {
    std::cerr << "korvel-embed-files: " << error.what() << '\n';
  }
  return 1;
}
