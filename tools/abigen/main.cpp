// abigen: writes the C++ binding of one contract.
//
//   abigen --abi <ABI text> --type <Contract> --namespace <ns> --header <out.hpp> --source <out.cpp>
//          --include <header as the source includes it> [--artifact <compiled contract JSON>]
//          [--data-only] [--record <Event>]... [--origin <text>]
//
// The creation code comes from the artifact's "bytecode"; without an artifact (or with empty code) the
// binding has no Deploy<Contract>. Outputs are rewritten only when their text changes.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/abigen/abigen.hpp"

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool writeIfChanged(const std::string& path, const std::string& text) {
  std::string old;
  if (readFile(path, old) && old == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

int usage(const std::string& why) {
  std::cerr << "abigen: " << why << "\nusage: abigen --abi FILE --type NAME --namespace NS --header FILE --source FILE"
            << " --include PATH [--artifact FILE] [--data-only] [--record EVENT]... [--origin TEXT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::abigen::Options o;
  std::string abiPath, artifact, header, source;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--abi") abiPath = next();
    else if (a == "--type") o.contract = next();
    else if (a == "--namespace") o.ns = next();
    else if (a == "--header") header = next();
    else if (a == "--source") source = next();
    else if (a == "--include") o.headerInclude = next();
    else if (a == "--artifact") artifact = next();
    else if (a == "--data-only") o.dataOnly = true;
    else if (a == "--record") o.records.push_back(next());
    else if (a == "--origin") o.origin = next();
    else return usage("unknown argument " + a);
  }
  if (abiPath.empty() || o.contract.empty() || o.ns.empty() || header.empty() || source.empty() ||
      o.headerInclude.empty())
    return usage("missing arguments");
  if (!readFile(abiPath, o.abiJson)) return usage("cannot read " + abiPath);
  if (o.origin.empty()) o.origin = abiPath;
  if (!artifact.empty()) {
    std::string text;
    if (!readFile(artifact, text)) return usage("cannot read " + artifact);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return usage(artifact + " is not a JSON object");
    auto code = j.value("bytecode", std::string());
    if (code.rfind("0x", 0) != 0) code = "0x" + code;
    for (auto& ch : code) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (code.size() > 2) o.bin = code;
  }
  auto out = tools::abigen::generate(o);
  if (!out) {
    std::cerr << "abigen: " << abiPath << ": " << out.error().message << "\n";
    return 1;
  }
  if (!writeIfChanged(header, out->header) || !writeIfChanged(source, out->source)) {
    std::cerr << "abigen: cannot write " << header << " or " << source << "\n";
    return 1;
  }
  return 0;
}
