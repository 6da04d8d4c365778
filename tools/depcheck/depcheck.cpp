/*
 * Reads the modules of a source tree and compares the includes their files make with the
 * dependencies their CMakeLists.txt declares. It works in two steps: scan touches the disk and
 * fills a Tree, and check works on that Tree alone, first on each module's includes and lists,
 * then on the graph the DEPS form. Includes are tied to modules by folder, while DEPS entries are
 * tied to them by target name, so moduleName has to give the same names the build uses.
 */
#include "tools/depcheck/depcheck.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

namespace depcheck {

namespace fs = std::filesystem;

namespace {

// Only these top folders are searched; scan passes over one that does not exist, which lets small
// test trees leave some out.
const char* const kRoots[] = {"eth", "src", "tests", "tools"};

std::string readFile(const fs::path& p) {
  // A file that cannot be opened yields an empty string, so a CMakeLists.txt like that counts as
  // having no vyn_module call.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments of the vyn_module(...) call, comments dropped; none when the file has no such call.
std::optional<std::vector<std::string>> moduleArgs(const std::string& cmake) {
  std::string text;
  std::istringstream lines(cmake);
  // Each line is cut at its first '#' before the search, so a commented-out call is not found and
  // a ')' in a comment does not end the argument list.
  for (std::string l; std::getline(lines, l);) text += l.substr(0, l.find('#')) + "\n";
  // The first group keeps a longer name such as my_vyn_module from matching. The arguments may
  // span lines and end at the first ')'.
  static const std::regex call(R"re((^|[^A-Za-z0-9_])vyn_module\s*\(([^)]*)\))re");
  std::smatch m;
  if (!std::regex_search(text, m, call)) return std::nullopt;
  std::vector<std::string> args;
  std::istringstream words(m[2].str());
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

bool isSource(const fs::path& p) {
  static const std::set<std::string> kExt = {".cpp", ".hpp", ".h", ".c", ".inc"};
  return kExt.contains(p.extension().string());
}

// Tests, fuzz targets and the headers only tests include (fixtures, harnesses) may use the test support
// of tests/.
bool isTest(const std::string& file) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as the
  // name.
  const std::string name = file.substr(file.rfind('/') + 1);
  return name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp") || name.ends_with("_test.hpp") || name == "testing.hpp" || name.ends_with("_testing.hpp") ||
         name.ends_with("_harness.hpp");
}

std::string topOf(const std::string& path) { return path.substr(0, path.find('/')); }

std::string dirOf(const std::string& path) {
  // An include such as "a_impl.hpp" has no folder and gives an empty string, which check treats as
  // the module's own folder.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool contains(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

std::string moduleName(const std::string& dir) {
  std::string n = dir;
  std::replace(n.begin(), n.end(), '/', '_');
  if (n.starts_with("src_")) n = "vyn_" + n.substr(4);
  return n;
}

Tree scan(const fs::path& root) {
  Tree t;
  // Only quoted includes at the start of a line match; those in angle brackets are ignored. Lines
  // are matched as text, so preprocessor conditions are not evaluated.
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const char* top : kRoots) {
    if (!fs::is_directory(root / top)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        // A plain continue would still descend into the folder on the next step.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().filename() != "CMakeLists.txt") continue;
      auto args = moduleArgs(readFile(it->path()));
      if (!args) continue;
      Module m;
      m.dir = fs::relative(it->path().parent_path(), root).generic_string();
      m.name = moduleName(m.dir);
      // Points to the list that the current keyword fills. For "DEPS eth_a TEST_DEPS vyn_t
      // TEST_ENV X=1", eth_a goes to deps, vyn_t to testDeps, and X=1 is dropped because TEST_ENV
      // resets the pointer to null.
      std::vector<std::string>* into = nullptr;
      for (const auto& a : *args) {
        if (a == "DEPS") into = &m.deps;
        else if (a == "TEST_DEPS") into = &m.testDeps;
        else if (a == "TEST_ENV" || a == "EXCLUDE") into = nullptr;
        else if (into) into->push_back(a);
      }
      std::vector<fs::path> files;
      // Not recursive: a subfolder's files are read only if that subfolder is a module itself.
      for (const auto& f : fs::directory_iterator(it->path().parent_path()))
        if (f.is_regular_file() && isSource(f.path())) files.push_back(f.path());
      // Directory iteration has no fixed order, so sorting keeps the include list the same from
      // run to run.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        const std::string rel = fs::relative(f, root).generic_string();
        std::istringstream lines(readFile(f));
        int n = 0;
        for (std::string l; std::getline(lines, l);) {
          ++n;
          std::smatch inc;
          if (std::regex_search(l, inc, include)) m.includes.push_back({rel, n, inc[1].str(), isTest(rel)});
        }
      }
      t.modules[m.dir] = std::move(m);
    }
  }
  return t;
}

std::vector<std::string> check(const Tree& tree) {
  std::vector<std::string> out;
  std::map<std::string, const Module*> byName;
  // The pointers refer into tree, which must stay alive and unchanged during the check.
  for (const auto& [dir, m] : tree.modules) byName[m.name] = &m;
  auto isModule = [&](const std::string& name) { return byName.contains(name); };

  for (const auto& [dir, m] : tree.modules) {
    const std::string cmake = m.dir + "/CMakeLists.txt";
    std::set<std::string> used, testUsed;
    for (const auto& inc : m.includes) {
      const std::string where = inc.file + ":" + std::to_string(inc.line) + " includes \"" + inc.target + "\"";
      const std::string from = topOf(m.dir), to = topOf(inc.target);
      // A breach between layers is reported once and then left: no DEPS entry could allow it, so
      // none is suggested, and the include does not count as a use of the module.
      if (from == "eth" && (to == "src" || to == "tests" || to == "tools")) {
        out.push_back(where + ": the chain library (eth/) includes no system code, tests or tools");
        continue;
      }
      // Tests of src/ may include from tests/, but tools/ is closed to them too.
      if (from == "src" && (to == "tools" || (to == "tests" && !inc.fromTest))) {
        out.push_back(where + ": system code (src/) includes no tests or tools");
        continue;
      }
      const std::string target = dirOf(inc.target);
      if (target.empty() || target == m.dir) continue;  // the folder's own header
      auto owner = tree.modules.find(target);
      if (owner == tree.modules.end()) {
        // Only unknown folders of eth/ and src/ are reported; any other quoted path, such as a
        // third-party header, is let through.
        if (to == "eth" || to == "src")
          out.push_back(where + ": " + target + " is not a module (it has no vyn_module CMakeLists.txt)");
        continue;
      }
      const std::string& dep = owner->second.name;
      // A test's include is covered by either list, but it never justifies a DEPS entry; that is
      // why the two kinds of use are collected apart.
      if (inc.fromTest) {
        testUsed.insert(dep);
        if (!contains(m.deps, dep) && !contains(m.testDeps, dep))
          out.push_back(where + ": add " + dep + " to TEST_DEPS (or DEPS) in " + cmake);
      } else {
        used.insert(dep);
        if (!contains(m.deps, dep)) out.push_back(where + ": add " + dep + " to DEPS in " + cmake);
      }
    }
    for (const auto& d : m.deps)
      if (isModule(d) && !used.contains(d))
        out.push_back(cmake + " lists " + d + " in DEPS, but no file of " + m.dir + " outside its tests includes it" +
                      (testUsed.contains(d) ? ": move it to TEST_DEPS" : ": remove it"));
    for (const auto& d : m.testDeps)
      if (isModule(d) && !testUsed.contains(d) && !contains(m.deps, d))
        out.push_back(cmake + " lists " + d + " in TEST_DEPS, but no test of " + m.dir + " includes it: remove it");
  }

  // Cycles among the modules' DEPS: a depth-first walk that reports each cycle once, at its first module.
  std::map<std::string, int> state;  // 0 new, 1 on the walk, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> walk = [&](const std::string& name) {
    state[name] = 1;
    path.push_back(name);
    for (const auto& d : byName[name]->deps) {
      if (!isModule(d)) continue;
      // State 1 means that d is still on path, so the cycle is the part from d to the end. With
      // path eth_a, eth_b and d = eth_a the text is "eth_a -> eth_b -> eth_a". TEST_DEPS are not
      // followed.
      if (state[d] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), d); it != path.end(); ++it) cycle += *it + " -> ";
        out.push_back("module cycle: " + cycle + d + " (break it in the DEPS of these modules)");
      } else if (state[d] == 0) {
        walk(d);
      }
    }
    path.pop_back();
    state[name] = 2;
  };
  // byName is ordered by name, so the walk starts at the same module each time and words a given
  // cycle the same way.
  for (const auto& [name, m] : byName)
    if (state[name] == 0) walk(name);

  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace depcheck
