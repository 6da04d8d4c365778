#pragma once
// A node that settles queued access charges: the chain in LevelDB under its data folder (a development chain
// that seals whenever transactions wait, when asked to seal), the node database "vyn-data" beside it, and a
// transaction manager over the node's in-process client. One step per run:
//
//   setup N        deploys a content space with three content objects and queues N charges of it
//   send-unmined   settles without sealing; prints "waiting" once every chunk is sent, then hangs
//   send-mined     settles; prints "mined" once every chunk is mined but before anything is applied, then hangs
//   flush-unmined, flush-mined  the same moments inside a batch run of the node (grouping, context data,
//                  settlement)
//   flush-term     a batch run without sealing: prints "waiting" once every chunk is sent; on SIGTERM it stops
//                  the transaction manager, prints how the run ended with the queue and the journal, and exits
//   flush          a batch run over what is left; prints the queue and the journal afterwards
//   recover        recovers and settles what is left; prints the outcome
//   verify         prints how often the chain recorded each charge
//   lost-MODE      settles through a proxy that loses the answer to every submission (tests/fakes/rpc_proxy:
//                  502, close, stall, unsent, rpcerror; hang prints "forwarded" once the node has the first one,
//                  then hangs); prints whether it settled, with the queue and the journal. lost-MODE@N loses only
//                  the answer to the Nth submission
//   killed-MODE@N  the same, losing every answer, but the Nth submission's answer is held once the node has
//                  it: prints "forwarded" and hangs until it is killed
//   transfer-MODE  one transfer through the proxy (MODE as above; refused: one with too little gas; stale: one
//                  with the nonce of a transfer mined before it) on a node that does not seal yet (stale: that
//                  seals): prints the manager's outcome (a refusal with the node's words), what it reported and
//                  how often it asked the node for the transaction; then, sealing, a second transfer's nonce
//
// Lines go to standard output; the tests kill the hanging runs with SIGKILL.
#include <filesystem>
#include <string>

namespace vyn::tests::settlement {

int run(const std::filesystem::path& dataDir, const std::string& step, int charges);

}  // namespace vyn::tests::settlement
