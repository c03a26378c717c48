// JSON strings for the --json output of the commands.
#pragma once

#include <string_view>

#include "sink.h"

namespace brezlin::cli {

// AppendJsonString()
//
// Appends `text` as a quoted JSON string. Quotes, backslashes and controls
// are escaped; a byte that is not part of well-formed UTF-8 becomes a lone
// surrogate \udc80 to \udcff, so any bytes (a file name, say) come through
// and can be restored (Python: `os.fsencode()` of the decoded string):
//   AppendJsonString("a\"\xFF", sink) appends "\"a\\\"\\udcff\""
void AppendJsonString(std::string_view text, Sink& sink);

// JsonStringSink
//
// Escapes for the inside of a JSON string whatever is appended, on its way to
// `target`; for streamed text that is well-formed UTF-8. Finish() at the end.
class JsonStringSink final : public Sink {
 public:
  explicit JsonStringSink(Sink& target) : target_(target) {
    SetBuffer(buffer_, buffer_ + sizeof buffer_);
  }
  void Finish();

 private:
  void Overflow(std::string_view piece) override;
  void MakeRoom(std::size_t) override { Finish(); }

  Sink& target_;
  char buffer_[kMostRoom];
};

}  // namespace brezlin::cli
