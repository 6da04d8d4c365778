/*
 * Hands one named step, its data folder and an optional charge count, 0 if absent, to run.
 */
#include <cstdlib>
#include <iostream>

#include "tests/settlement/settlenode.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vyn-settlenode DATADIR setup N | send-unmined | send-mined | recover | verify\n";
    return 2;
  }
  return vyn::tests::settlement::run(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
}
