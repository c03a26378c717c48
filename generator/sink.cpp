/*
 * Implements three sinks over one buffer interface: one passes its bytes to a callback, one grows
 * a string and one only counts. Each hands its buffer to the base, and its overflow handler first
 * deals with the bytes already buffered, so output keeps its order.
 */
#include "sink.h"

#include <algorithm>

namespace brezlin {

StreamSink::StreamSink(WriteFunction write)
    : write_(std::move(write)), buffer_(std::make_unique<char[]>(kBufferSize)) {
  SetBuffer(buffer_.get(), buffer_.get() + kBufferSize);
}

void StreamSink::Flush() {
  if (!Buffered().empty()) write_(Buffered());
  Rewind();
}

void StreamSink::Overflow(std::string_view piece) {
  Flush();
  if (piece.size() >= kBufferSize) {
    write_(piece);  // no point copying what fills the buffer by itself
  } else {
    // Fits now: the buffer was just emptied and the piece is shorter than it.
    Append(piece);
  }
}

StringSink::StringSink(std::size_t expected_size)
    : text_(std::max<std::size_t>(expected_size, 16), '\0') {
  SetBuffer(text_.data(), text_.data() + text_.size());
}

void StringSink::Overflow(std::string_view piece) {
  MakeRoom(piece.size());
  Append(piece);
}

void StringSink::MakeRoom(std::size_t size) {
  const std::size_t used = Buffered().size();
  // At least doubling keeps repeated growth cheap; with 10 of 16 bytes used and 30 asked for, the
  // size becomes max(32, 40) = 40.
  text_.resize(std::max(text_.size() * 2, used + size));
  // Resizing may move the text, so the base needs the new pointers, and then the count of bytes
  // already written.
  SetBuffer(text_.data(), text_.data() + text_.size());
  Commit(used);
}

std::string StringSink::Take() && {
  text_.resize(Buffered().size());
  return std::move(text_);
}

CountingSink::CountingSink() { SetBuffer(scratch_, scratch_ + sizeof scratch_); }

void CountingSink::Overflow(std::string_view piece) {
  counted_ += Buffered().size() + piece.size();
  Rewind();
}

void CountingSink::MakeRoom(std::size_t) {
  counted_ += Buffered().size();
  Rewind();
}

}  // namespace brezlin
