#pragma once
// Whose work a thread is doing: the node's own chain (building a block to seal, importing a block) or a
// caller from outside (a client's call, a trace). Capacity that the chain's own work needs (the calls an
// external contract may have in flight, say) is counted apart for the two, so no outside caller can take
// what a block being built needs and make another sender's transaction fail in it.
//
//   { eth::ChainWork mark; ... run the block's transactions ... }   // on the thread that runs them
//   if (eth::onChainWork()) ...                                       // below, on the same thread
namespace eth {

class ChainWork {
 public:
  ChainWork() noexcept;
  ~ChainWork();
  ChainWork(const ChainWork&) = delete;
  ChainWork& operator=(const ChainWork&) = delete;

 private:
  bool before_;
};

// True while a ChainWork mark lives on this thread.
bool onChainWork() noexcept;

}  // namespace eth
