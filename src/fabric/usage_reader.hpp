#pragma once
// The usage parts that content nodes write into a tenant's daily usage object, and their reading into
// rows. A part is one zlib stream (RFC 1950) whose decompressed bytes are a sequence of CBOR items, one per
// row, possibly after a 7-byte preamble. Each item is an array of alternating names and values; a row that
// describes a request carries its usage record under "rec" (see usage_record.hpp).
//
// What a content node sends is bounded before it is believed: a part larger than the part limit is refused
// without reading it, and decompression stops at a size proportional to the compressed size (and at an
// absolute limit), so neither a false size nor a decompression bomb can exhaust memory. Bytes alone do not
// bound the decoded rows (a one-byte item decodes to a hundred bytes and more), so the CBOR items of a part
// are counted, with the memory they take once decoded, before they are decoded: a part with more than
// maxItems items, or whose items would take more than its decoded allowance, is refused. An allocation that
// fails all the same is an error of the read, not the end of the process.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eth/common/bytes.hpp"
#include "src/errors/errors.hpp"

namespace vyn::fabric {

struct UsageReadLimits {
  size_t maxPartSize = size_t(256) << 20;       // compressed bytes of one part
  size_t maxRatio = 100;                        // decompressed bytes per compressed byte ...
  size_t minDecompressed = size_t(1) << 20;     // ... but always allowed up to this much
  size_t maxDecompressed = size_t(1) << 30;     // and never more than this
  size_t maxItems = size_t(1) << 21;            // CBOR items of one part (each a row's array, name or value)
  size_t maxDecodedRatio = 32;                  // decoded memory per decompressed byte ...
  size_t maxDecodedPerPartByte = 200;           // ... and per compressed byte ...
  size_t minDecoded = size_t(4) << 20;          // ... but always allowed up to this much
  // The decompressed size allowed for a part of n compressed bytes.
  size_t decompressedLimit(size_t n) const;
  // The decoded memory allowed for a part of n compressed bytes that decompressed to m bytes.
  size_t decodedLimit(size_t n, size_t m) const;
};

// Receives the row arrays of a part in order.
class DataConverter {
 public:
  virtual ~DataConverter() = default;
  virtual errors::Err Convert(const errors::List& row) = 0;
};

// Adds the pairs of an array to Result (made when absent): names are texts (other values by their plain
// text form), a later name replaces an earlier one, and a lone last element is kept under "unknown".
class RecMapConverter : public DataConverter {
 public:
  errors::MapPtr Result;
  errors::Err Convert(const errors::List& row) override;
};

// Turns each array into a row and collects it. A row with "rec" is replaced by the previous form of its
// record (UsageRecord::AsPreviousMap) when convertRec is set and the row has other members too, or when the
// record's "url" ends in "playlist.m3u8" or "dash.mpd"; with removeRec or convertRec "rec" is then removed
// from a row that was not converted. Empty rows are dropped. Errors: op "Convert", kind invalid.
class MapsConverter : public DataConverter {
 public:
  MapsConverter(bool removeRec, bool convertRec) : removeRec_(removeRec), convertRec_(convertRec) {}
  errors::Err Convert(const errors::List& row) override;
  std::vector<errors::Map>& Rows() { return rows_; }

 private:
  RecMapConverter rmc_;
  bool removeRec_, convertRec_;
  std::vector<errors::Map> rows_;
};

// Passes every row array of the part to the converter, in order. A first item that is not an array is
// taken for a 7-byte preamble when the source can be read again from its start (`seekable`): the stream is
// read again without its first 7 bytes. Items decode with maps keyed by text, unsigned integers as
// unsigned 64-bit values, negative integers as signed 64-bit values and byte strings as link::ByteString.
// Errors: op "readPart", kind invalid ("invalid data" with "data_type" for an item that is not an array,
// "too many items in usage part" past lim.maxItems, "out of memory reading usage part").
errors::Err ReadPart(eth::BytesView part, bool seekable, DataConverter& conv, const UsageReadLimits& lim = {});

// The rows of a part through a MapsConverter with the two flags.
errors::Result<std::vector<errors::Map>> readUnpackPart(eth::BytesView part, bool seekable, bool removeRec,
                                                        bool convertRec, const UsageReadLimits& lim = {});

}  // namespace vyn::fabric
