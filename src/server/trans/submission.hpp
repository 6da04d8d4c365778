#pragma once
// What the failure of a transaction's submission says of its request, as the senders of trans_man.hpp read it.
#include "eth/common/error.hpp"

namespace vyn::server::trans {

// The chain library's transports mark a request that was not written (eth::Delivery::NotSent) and one that was
// written and not answered (Unanswered); an answer that came (a status, an error object, a reply that cannot be
// read) carries no mark. Of a submission, only the node's own refusal (RefusalOf) is the node's answer about the
// transaction: any other comes from the way to it (a gateway's status or time-out, a proxy's error object, busy),
// which may still pass the request on, so no answer of the node came and the failure is marked Unanswered.
// Chain clients apply it to what their submissions return.
eth::Error SubmissionFailure(eth::Error e);

}  // namespace vyn::server::trans
