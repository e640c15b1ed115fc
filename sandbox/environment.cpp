// sandbox/environment.cpp: building a child's environment and the interposer's lists.
#include "sandbox/environment.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "sandbox/fs_capability.h"

namespace qm::sandbox {

namespace {

// Each decode_utf8 call moves `pos` past one character, so one undecodable sequence rejects the
// whole text; an empty text passes.
bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (!decode_utf8(text, pos))
            return false;
    return true;
}

// The parent's variable when it is set and valid UTF-8.
std::optional<std::string> parent_variable(const std::string &name) {
    // An empty name or one holding "=" is never looked up, so an env:read atom such as "A=B"
    // passes nothing through.
    if (name.empty() || name.find('=') != std::string::npos)
        return std::nullopt;
    const char *value = std::getenv(name.c_str());
    if (!value || !valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

} // namespace

void normalise(EnvList &list) {
    // std::unique drops only a pair equal to the one before it, so ("X","a") and ("X","b") both
    // stay, and the later, greater one wins when applied.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

expected<EnvList, TierError> grant_environment(const HeldCapabilities &authority) {
    EnvList list;
    // An env:read atom whose variable is unset or not UTF-8 is skipped without failing; any
    // failure from the capability queries below returns that error and no list.
    for (const GrantAtom &atom : authority.grants())
        if (atom.domain == "env" && atom.action == "read")
            if (auto value = parent_variable(atom.resource))
                list.emplace_back(atom.resource, std::move(*value));
    QM_TRY(auto secrets, authority.secrets());
    for (auto &pair : secrets)
        list.push_back(std::move(pair));
    QM_TRY(auto dirs, authority.dirs());
    for (std::size_t i = 0; i < dirs.size(); ++i)
        list.emplace_back(fmt::format("QUILLMARSH_DIR_{}", i), lossy_utf8(dirs[i]));
    QM_TRY(auto proxy, authority.proxy_port());
    if (proxy) {
        // The proxy serves its call alone: the call's credential goes in its URL, which every
        // common client turns into the Proxy-Authorization it sends.
        QM_TRY(auto credential, authority.proxy_credential());
        std::string url = "http://" + (credential.empty() ? "" : "quillmarsh:" + credential + "@") +
                          proxy->text();
        for (const char *name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
            list.emplace_back(name, url);
        // Every client goes through the proxy: none is told of another, and none is told to
        // bypass it for some hosts.
        for (const char *name : {"ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            list.emplace_back(name, "");
    }
    normalise(list);
    return list;
}

expected<EnvList, TierError> base_environment(const HeldCapabilities &authority) {
    EnvList list;
    for (std::string_view name : ALLOWLIST)
        if (auto value = parent_variable(std::string(name)))
            list.emplace_back(std::string(name), std::move(*value));
    // Granted pairs are appended and sorted in, so a granted PATH different from the parent's
    // keeps both pairs, and the greater value wins.
    QM_TRY(auto granted, grant_environment(authority));
    list.insert(list.end(), std::make_move_iterator(granted.begin()),
                std::make_move_iterator(granted.end()));
    normalise(list);
    return list;
}

expected<ConfinementLists, TierError> confinement_lists(const HeldCapabilities &authority) {
    QM_TRY(auto roots, authority.roots());
    // The connect list starts empty; the proxy's port is the only entry it can hold.
    ConfinementLists lists{std::move(roots.read), std::move(roots.write), {}};
    QM_TRY(auto proxy, authority.proxy_port());
    if (proxy)
        lists.connect.push_back(proxy->port);
    return lists;
}

std::string join_paths(const std::vector<std::string> &paths) {
    std::string out;
    for (const auto &path : paths)
        out += (out.empty() && &path == &paths.front() ? "" : ";") + lossy_utf8(path);
    return out;
}

std::string command_line_text(const std::string &program, const std::vector<std::string> &args) {
    std::string out = program;
    for (const auto &arg : args)
        out += " " + arg;
    return out;
}

} // namespace qm::sandbox
