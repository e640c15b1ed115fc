// sandbox/protocol.cpp: call lines, line framing and attestation answers.
#include "sandbox/protocol.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qm::sandbox {

void append_json_string(std::string &out, std::string_view text) {
    json::append_quoted_lossy(out, text);
}

std::string call_line(const EnvList &authority, std::string_view request, std::string_view tool) {
    std::string line;
    line.reserve(64 + request.size() + tool.size());
    line += R"({"authority":{)";
    // The list is sorted by name, then value: of a repeated name the last pair wins.
    bool first = true;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (i + 1 < authority.size() && authority[i + 1].first == authority[i].first)
            continue;
        if (!first)
            line += ',';
        first = false;
        append_json_string(line, authority[i].first);
        line += ':';
        append_json_string(line, authority[i].second);
    }
    line += R"(},"request":)";
    append_json_string(line, request);
    line += R"(,"tool":)";
    append_json_string(line, tool);
    line += '}';
    return line;
}

char *LineBuffer::prepare(std::size_t n) {
    if (start_ > 0 && start_ == data_.size()) {
        data_.clear();
        start_ = 0;
    } else if (start_ > READ_CHUNK && start_ * 2 > data_.size()) {
        data_.erase(0, start_);
        start_ = 0;
    }
    std::size_t old = data_.size();
    data_.resize(old + n);
    prepared_ = n;
    return data_.data() + old;
}

void LineBuffer::commit(std::size_t n) {
    // `prepare` grew the buffer by its n; keep only what was read.
    data_.resize(data_.size() - (prepared_ - std::min(n, prepared_)));
    prepared_ = 0;
}

std::optional<LineOutcome> LineBuffer::take(bool at_end) {
    std::string_view rest(data_.data() + start_, data_.size() - start_);
    std::size_t window = std::min(rest.size(), MAX_LINE);
    // What an earlier call searched holds no line feed: a line that arrives in many small reads
    // is searched once, not once per read.
    std::size_t feed = rest.substr(0, window).find('\n', std::min(scanned_, window));
    std::size_t len;
    if (feed != std::string_view::npos)
        len = feed + 1;
    else if (window == MAX_LINE)
        len = MAX_LINE; // cut: the rest begins the next line
    else if (at_end)
        len = rest.size();
    else {
        scanned_ = window;
        return std::nullopt;
    }
    if (len == 0)
        return LineOutcome{LineOutcome::Kind::End, {}};
    LineOutcome outcome = finish_line(rest.substr(0, len));
    start_ += len;
    scanned_ = 0;
    return outcome;
}

LineOutcome finish_line(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(bytes, pos))
            return {LineOutcome::Kind::Error, "stream did not contain valid UTF-8"};
    }
    return {LineOutcome::Kind::Line, std::string(trim_white_space_end(bytes))};
}

bool attestation_answer(std::string_view line) {
    auto value = json::parse(line);
    if (!value || !value->is_object())
        return false;
    auto holds = value->find("holds");
    return holds != value->end() && holds->is_array();
}

bool attestation_clean(std::string_view line) {
    auto value = json::parse(line);
    if (!value || !value->is_object())
        return false;
    auto holds = value->find("holds");
    return holds != value->end() && holds->is_array() && holds->empty();
}

} // namespace qm::sandbox
