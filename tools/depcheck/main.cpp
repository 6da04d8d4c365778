// depcheck [repository root]: prints every breach of the one-way dependency rule, one a line; exit status 1
// when there is any.
#include <iostream>

#include "tools/depcheck/depcheck.hpp"

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : ".";
  auto problems = depcheck::check(depcheck::scan(root));
  for (const auto& p : problems) std::cout << p << "\n";
  if (problems.empty()) std::cout << "dependencies: every include is declared, no cycle\n";
  return problems.empty() ? 0 : 1;
}
