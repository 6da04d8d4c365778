/*
 * Passes data along in pieces: Pipe hands blocks from a writing thread to a reading one,
 * GzipWriter compresses its input and pushes the output to a sink, and GzipReader inflates a
 * buffer it owns as its caller asks for bytes. One mutex and one condition variable guard the
 * pipe's state; the gzip classes do no locking, so each object belongs to one thread at a time. A
 * GzipWriter needs Close to complete its stream.
 */
#include "src/fabric/gzip_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vyn::fabric {

// ---- Pipe

errors::Err Pipe::Write(eth::BytesView b) {
  // pending_ only views the caller's bytes, so Write blocks until the reader has copied them all
  // or closed. Writes must not overlap, as a second would replace the first one's view.
  std::unique_lock lk(mu_);
  if (readClosed_) return errors::Str("io: read/write on closed pipe");
  // An empty pending_ means that nothing is waiting, so an empty block could not be handed over.
  if (b.empty()) return nullptr;
  pending_ = b;
  cv_.notify_all();
  cv_.wait(lk, [&] { return pending_.empty() || readClosed_; });
  // Bytes left over mean that the reader closed. The view is dropped because the caller's memory
  // may go once this returns.
  if (!pending_.empty()) {
    pending_ = {};
    return errors::Str("io: read/write on closed pipe");
  }
  return nullptr;
}

// A null err makes the reader see a normal end; another is what Read returns once no bytes are
// pending.
void Pipe::CloseWrite(errors::Err err) {
  std::lock_guard lk(mu_);
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

errors::Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return std::unexpected(errors::Str("io: read/write on closed pipe"));
  if (!pending_.empty()) {
    const size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    // The writer wakes only when its block is used up: 10 bytes read through a 4-byte buffer go as
    // 4, 4 and 2.
    pending_ = pending_.subspan(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  if (writeErr_) return std::unexpected(writeErr_);
  // 0 stands for the end of the stream, so callers should pass a non-empty buffer to tell the two
  // apart.
  return size_t(0);
}

// Wakes a blocked writer as well as a blocked reader. pending_ is left alone, since Write
// recognises the failure by what remains in it.
void Pipe::CloseRead() {
  std::lock_guard lk(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

// ---- GzipWriter

struct GzipWriter::State {
  z_stream zs{};
  // True from a successful init until the matching end call, so zlib's memory is released exactly
  // once.
  bool open = false;
};

GzipWriter::GzipWriter(Sink sink) : st_(std::make_unique<State>()), sink_(std::move(sink)) {
  // windowBits 15 + 16: a gzip header and trailer around the DEFLATE stream.
  if (deflateInit2(&st_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK)
    st_->open = true;
  else
    err_ = errors::Str("gzip: cannot initialise the compressor");
}

// Frees the compressor without finishing: with no Close before it, the output lacks its last data
// and trailer.
GzipWriter::~GzipWriter() {
  if (st_->open) deflateEnd(&st_->zs);
}

errors::Err GzipWriter::run(eth::BytesView in, int flush) {
  // The first error is kept, and later calls return it without touching the sink.
  if (err_) return err_;
  auto& zs = st_->zs;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  uint8_t out[16384];
  for (;;) {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    const int rc = deflate(&zs, flush);
    // Z_BUF_ERROR passes, as it only means that this round could make no progress.
    if (rc == Z_STREAM_ERROR) return err_ = errors::Str("gzip: compressor failure");
    const size_t have = sizeof out - zs.avail_out;
    if (have > 0)
      if (auto e = sink_(eth::BytesView(out, have))) return err_ = e;
    // A completely filled buffer may mean that more output is waiting, so another round follows
    // even with no input left. Finishing goes on until zlib reports the stream's end.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return nullptr;
  }
}

errors::Err GzipWriter::Write(eth::BytesView b) {
  if (b.empty()) return err_;
  return run(b, Z_NO_FLUSH);
}

errors::Err GzipWriter::Close() {
  // A repeated Close returns the remembered error, or null, and writes no second trailer.
  if (!st_->open) return err_;
  auto e = run({}, Z_FINISH);
  deflateEnd(&st_->zs);
  st_->open = false;
  return e;
}

// ---- GzipReader

struct GzipReader::State {
  z_stream zs{};
  gz_header head{};  // zlib keeps a pointer to it
  bool open = false;
};

GzipReader::~GzipReader() {
  if (st_ && st_->open) inflateEnd(&st_->zs);
}

errors::Result<std::unique_ptr<GzipReader>> GzipReader::Open(eth::Bytes compressed) {
  std::unique_ptr<GzipReader> r(new GzipReader());
  r->st_ = std::make_unique<State>();
  // Moved in before zlib gets a pointer to it; in_ must then stay unchanged while the reader is in
  // use.
  r->in_ = std::move(compressed);
  auto& zs = r->st_->zs;
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::unexpected(errors::Str("gzip: cannot initialise the decompressor"));
  r->st_->open = true;
  zs.next_in = r->in_.data();
  zs.avail_in = static_cast<uInt>(r->in_.size());
  // Read the header only (Z_BLOCK stops after it), so that a part that is not gzip fails here.
  uint8_t probe[1];
  // inflate rejects a null output pointer, so it gets a real byte but no room to write to.
  zs.next_out = probe;
  zs.avail_out = 0;
  gz_header& head = r->st_->head;
  inflateGetHeader(&zs, &head);
  int rc = Z_OK;
  while (rc == Z_OK && head.done == 0 && zs.avail_in > 0) rc = inflate(&zs, Z_BLOCK);
  // Empty input or a header cut short leaves done at 0 without a data error and is reported as an
  // early end; wrong leading bytes give Z_DATA_ERROR.
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || head.done == 0)
    return std::unexpected(errors::Str(head.done == 0 && rc != Z_DATA_ERROR ? "gzip: unexpected EOF"
                                                                            : "gzip: invalid header"));
  return r;
}

errors::Result<size_t> GzipReader::Read(std::span<uint8_t> buf) {
  if (done_ || buf.empty()) return size_t(0);
  auto& zs = st_->zs;
  zs.next_out = buf.data();
  zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
  for (;;) {
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = buf.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // The last bytes can arrive together with the end: they are returned now, and the next call
      // gives 0.
      done_ = true;
      return got;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
      return std::unexpected(errors::Str(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data")));
    // A short count is normal. Bytes decoded before a cut-off are delivered first, and the
    // following call reports the early end.
    if (got > 0) return got;
    if (zs.avail_in == 0 || rc == Z_BUF_ERROR) return std::unexpected(errors::Str("gzip: unexpected EOF"));
  }
}

}  // namespace vyn::fabric
