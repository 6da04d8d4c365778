#pragma once
// The proof-of-authority block format: its constants and error texts, the hash a signer signs, and the
// recovery of a header's signer from the seal at the end of its extra-data.
#include <array>
#include <cstdint>
#include <memory>

#include "eth/common/address.hpp"
#include "eth/common/bytes.hpp"
#include "eth/common/error.hpp"
#include "eth/types/block.hpp"
#include "src/consensus/clique/arc_cache.hpp"

namespace vyn::consensus::clique {

using eth::Address;
using eth::Bytes;
using eth::BytesView;
using eth::Header;
using eth::Result;

inline constexpr uint64_t kCheckpointInterval = 1024;  // blocks between snapshots saved to the database
inline constexpr size_t kInmemorySnapshots = 128;      // recent snapshots kept in memory
inline constexpr size_t kInmemorySignatures = 4096;    // recent block signers kept in memory
inline constexpr uint64_t kFullImmutabilityThreshold = 90000;

inline constexpr uint64_t epochLength = 30000;  // checkpoint distance when the configuration gives none
inline constexpr size_t extraVanity = 32;
inline constexpr size_t extraSeal = 65;
inline constexpr std::array<uint8_t, 8> nonceAuthVote{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr std::array<uint8_t, 8> nonceDropVote{};
inline constexpr uint64_t diffInTurn = 2;
inline constexpr uint64_t diffNoTurn = 1;

inline constexpr const char* errUnknownBlock = "unknown block";
inline constexpr const char* errInvalidCheckpointBeneficiary = "beneficiary in checkpoint block non-zero";
inline constexpr const char* errInvalidVote = "vote nonce not 0x00..0 or 0xff..f";
inline constexpr const char* errInvalidCheckpointVote = "vote nonce in checkpoint block non-zero";
inline constexpr const char* errMissingVanity = "extra-data 32 byte vanity prefix missing";
inline constexpr const char* errMissingSignature = "extra-data 65 byte signature suffix missing";
inline constexpr const char* errExtraSigners = "non-checkpoint block contains extra signer list";
inline constexpr const char* errInvalidCheckpointSigners = "invalid signer list on checkpoint block";
inline constexpr const char* errMismatchingCheckpointSigners = "mismatching signer list on checkpoint block";
inline constexpr const char* errInvalidMixDigest = "non-zero mix digest";
inline constexpr const char* errInvalidUncleHash = "non empty uncle hash";
inline constexpr const char* errInvalidDifficulty = "invalid difficulty";
inline constexpr const char* errWrongDifficulty = "wrong difficulty";
inline constexpr const char* errInvalidTimestamp = "invalid timestamp";
inline constexpr const char* errInvalidVotingChain = "invalid voting chain";
inline constexpr const char* errUnauthorizedSigner = "unauthorized signer";
inline constexpr const char* errRecentlySigned = "recently signed";
inline constexpr const char* errUnclesNotAllowed = "uncles not allowed";
// A snapshot whose last signer was voted out: no block can follow it.
inline constexpr const char* errNoSigners = "no authorized signers";

// Signer of a sealed header, by block hash.
using SignerCache = ArcCache<eth::Hash, Address>;

// RLP of the header's fields with the seal cut off the extra-data: the bytes a signer signs.
Bytes encodeSigHeader(const Header& header);
// Keccak-256 of encodeSigHeader.
eth::Hash SealHash(const Header& header);

// The address that sealed the header, from the cache when it is there (the cache may be null).
Result<Address> ecrecover(const Header& header, SignerCache* sigcache);

// Signers listed in a checkpoint header's extra-data between the vanity and the seal.
std::vector<Address> checkpointSigners(const Header& header);

inline bool isCheckpoint(uint64_t number, uint64_t epoch) { return epoch != 0 && number % epoch == 0; }

}  // namespace vyn::consensus::clique
