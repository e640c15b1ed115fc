// sandbox/protocol.h: the worker line protocol: one JSON document per line, the call and
// attestation lines the pool writes, the line reader over a child's output, and the judgement
// of an attestation answer. The reading and judging here are free of I/O (the pool drives them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/environment.h"

namespace qm::sandbox {

// Longest line the pool reads, line feed included.
inline constexpr std::size_t MAX_LINE = 8 * 1024 * 1024;
// Bytes read from a pipe at a time.
inline constexpr std::size_t READ_CHUNK = 8192;

inline constexpr std::string_view ATTESTATION_LINE = R"({"holding":true})";
// The attestation line the pool writes behind every call line, in the same write: the worker
// answers the call, then the attestation, then stops its own process (SIGSTOP), where the pool
// finds it held. A worker that does not stop itself is stopped by the pool once it waits for
// its next line.
inline constexpr std::string_view HOLDING_LINE = R"({"holding":true,"then":"stop"})";
// What a pooled worker writes to its standard error, then a line feed, once a call is over and
// before its answer: the call's lines end there, the last of them even when it had no line feed
// of its own. A tool that writes it too only moves where its own lines are cut between calls.
inline constexpr std::string_view CALL_END_MARK{"\0quillmarsh:call-end\0", 21};

// Appends `text` as a JSON string: quote, backslash and control characters escaped (\b \t \n
// \f \r, others \u00xx), everything else as UTF-8; bytes that are not UTF-8 become U+FFFD.
// The escaping of core/json.h's writer in one pass over the text, for the request of every call
// line (up to megabytes).
void append_json_string(std::string &out, std::string_view text);

// {"authority":{...},"request":"...","tool":"..."}: compact, members in bytewise order, the
// authority's members from `authority` (later pairs of one name replace earlier ones).
std::string call_line(const EnvList &authority, std::string_view request, std::string_view tool);

// What one read of a line ended with.
struct LineOutcome {
    enum class Kind : std::uint8_t { Line, End, Error, Deadline };
    Kind kind = Kind::End;
    std::string text; // the line (trailing white space removed), or the error's text
};

// The bytes of one child's output, kept for the child's life: what follows a line stays and
// begins the next.
class LineBuffer {
public:
    // The next line if the buffer holds one: up to and including a line feed, or MAX_LINE bytes
    // without one. `at_end` takes whatever is left (possibly nothing) as the last line.
    std::optional<LineOutcome> take(bool at_end);
    // Where the next read should put its bytes; `commit` says how many it did.
    char *prepare(std::size_t n);
    void commit(std::size_t n);
    std::size_t size() const { return data_.size() - start_; }

private:
    std::string data_;
    std::size_t start_ = 0;    // bytes before this were handed out
    std::size_t scanned_ = 0;  // bytes after `start_` known to hold no line feed
    std::size_t prepared_ = 0; // the size of the last `prepare`
};

// Checks a line's bytes and trims it: a Line, or an Error "stream did not contain valid UTF-8".
LineOutcome finish_line(std::string_view bytes);

// Clean only for one JSON object whose "holds" is an empty array (other members ignored).
bool attestation_clean(std::string_view line);
// Whether `line` answers the attestation at all: one JSON object whose "holds" is an array.
bool attestation_answer(std::string_view line);

} // namespace qm::sandbox
