// sandbox/capability.cpp: minting, revoking and querying a step's capabilities.
#include "sandbox/capability.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fcntl.h>

#include <fmt/format.h>

#include "sandbox/fs_capability.h"

namespace qm::sandbox {

// Picks the text by kind; the final empty return only covers a kind value outside the four
// enumerators.
std::string CapabilityError::message() const {
    switch (kind) {
    case Kind::Revoked:
        return fmt::format("the capabilities of step {} have been revoked", step);
    case Kind::Unmintable:
        return fmt::format("nothing can turn `{}` into a capability, so the step will not run",
                           atom_text);
    case Kind::Template: {
        // Braces mark a placeholder, filled from the tool's arguments before minting; what is
        // left here is one no argument filled, or braces that are part of a name.
        const auto open = atom_text.find('{');
        // The closing brace is searched from the first opening one, so for "/work/{id}/out" held
        // is "{id}". When either brace is missing, including a lone "}", held falls back to "{".
        const auto close = atom_text.find('}', open);
        const std::string held = open != std::string::npos && close != std::string::npos
                                     ? atom_text.substr(open, close - open + 1)
                                     : std::string("{");
        // The doubled braces in the format string print as a literal "{id}", not as a replacement
        // field.
        return fmt::format(
            "`{}` holds `{}`, which a grant reads as a placeholder that no argument of the "
            "tool filled; if the braces are part of a name (a directory named brace{{id}}), "
            "that path cannot be granted as it is: rename it, or grant the directory that holds "
            "it",
            atom_text, held);
    }
    case Kind::MintFailed:
        return fmt::format("could not mint `{}`: {}", atom_text, detail);
    }
    return {};
}

// Gives nothing once `revoke` has reset the value, or when the age reaches the time to live. Age
// equal to ttl already counts as expired: with a 60 s ttl, minted at t, a call at t+60 s returns
// nullopt.
std::optional<std::string>
SecretCapability::live_value(std::chrono::steady_clock::time_point now) const {
    if (!value_ || now - minted_at_ >= ttl_)
        return std::nullopt;
    return value_;
}

std::string SecretCapability::debug() const {
    // The value itself never appears in a debug text.
    return fmt::format("SecretCapability {{ atom: {}, name: {}, value: {} }}", atom_.text(), name_,
                       value_ ? "<held>" : "<none>");
}

// IPv6 addresses are bracketed so that the port's colon cannot be read as part of the address:
// "::1" and 8080 give "[::1]:8080".
std::string SocketAddress::text() const {
    return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::string ConnectCapability::debug() const {
    return fmt::format("ConnectCapability {{ atom: {}, proxy: {} }}", atom_.text(),
                       proxy_ ? proxy_->text() : "None");
}

// The authority is the meet of both sets, so an atom must be in each to be minted. A template atom
// fails before any minter is asked. The minters are tried in order and the first non-null
// capability wins. An error from a minter stops the minting at once, and an atom that no minter
// takes is unmintable.
expected<std::shared_ptr<HeldCapabilities>, CapabilityError>
HeldCapabilities::mint(const StepId &step, const GrantSet &first, const GrantSet &second,
                       std::span<const Minter *const> minters) {
    GrantSet effective = GrantSet::meet(first, second);
    CapabilityList held; // dropped on failure, which releases what was minted so far
    for (const GrantAtom &atom : effective) {
        if (atom.is_template())
            return unexpected(CapabilityError::template_(atom));
        std::unique_ptr<Capability> minted;
        for (const Minter *minter : minters) {
            QM_TRY(minted, minter->mint(step, atom));
            if (minted)
                break;
        }
        if (!minted)
            return unexpected(CapabilityError::unmintable(atom));
        held.push_back(std::move(minted));
    }
    return from_parts(step, std::move(effective), std::move(held));
}

std::shared_ptr<HeldCapabilities> HeldCapabilities::from_parts(const StepId &step, GrantSet grants,
                                                               CapabilityList held) {
    // Built with `new` rather than make_shared because the constructor is private and make_shared
    // could not reach it.
    return std::shared_ptr<HeldCapabilities>(
        new HeldCapabilities(step, std::move(grants), std::move(held)));
}

bool HeldCapabilities::released() const {
    std::shared_lock lock(lock_);
    return !held_.has_value();
}

// The swap empties held_ under the exclusive lock, so any later query sees a revoked set and a
// second call finds nothing to revoke. The taken list is destroyed on return, dropping each
// capability after its revoke.
void HeldCapabilities::revoke_all() {
    std::optional<CapabilityList> taken;
    {
        std::unique_lock lock(lock_);
        taken.swap(held_);
    }
    if (taken)
        for (auto &capability : *taken)
            capability->revoke();
}

// std::unique only removes adjacent repeats. Sorting with the same component-wise comparison first
// makes every equal path adjacent, so each appears once.
void sort_paths(std::vector<std::string> &paths) {
    namespace fs = std::filesystem;
    // std::filesystem::path compares component by component, so "/a/b" sorts before "/a-b".
    auto less = [](const std::string &a, const std::string &b) {
        return fs::path(a).compare(fs::path(b)) < 0;
    };
    auto equal = [](const std::string &a, const std::string &b) {
        return fs::path(a).compare(fs::path(b)) == 0;
    };
    std::sort(paths.begin(), paths.end(), less);
    paths.erase(std::unique(paths.begin(), paths.end(), equal), paths.end());
}

// Only directory capabilities are read; any access other than Write lands in the read list.
expected<HeldCapabilities::Roots, CapabilityError> HeldCapabilities::roots() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    Roots roots;
    for (const auto &capability : *held_)
        if (auto *dir = dynamic_cast<const DirCapability *>(capability.get()))
            (dir->access() == Access::Write ? roots.write : roots.read).push_back(dir->root());
    sort_paths(roots.read);
    sort_paths(roots.write);
    return roots;
}

// Directory capabilities without an open descriptor (a negative fd) are left out rather than
// failing the call.
expected<std::vector<HeldCapabilities::DirHandle>, CapabilityError>
HeldCapabilities::dir_handles() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    std::vector<DirHandle> handles;
    for (const auto &capability : *held_)
        if (auto *dir = dynamic_cast<const DirCapability *>(capability.get()))
            if (dir->dir().fd() >= 0)
                handles.push_back({dir->root(), dir->access() == Access::Write, dir->dir().fd()});
    return handles;
}

expected<CapabilityList, CapabilityError> HeldCapabilities::directory_copies() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    CapabilityList copies;
    for (const auto &capability : *held_)
        if (auto *dir = dynamic_cast<const DirCapability *>(capability.get())) {
            // F_DUPFD_CLOEXEC gives the copy its own descriptor that a child does not inherit
            // across exec. A directory with no open descriptor, or a failed duplication, fails the
            // whole call as revoked, and the copies made so far are dropped with the vector.
            const int fd = dir->dir().fd() >= 0 ? ::fcntl(dir->dir().fd(), F_DUPFD_CLOEXEC, 0) : -1;
            if (fd < 0)
                return unexpected(CapabilityError::revoked(step_));
            copies.push_back(std::make_unique<DirCapability>(
                dir->atom(), DirPlan{dir->root(), dir->pinned()}, dir->access(), fd));
        }
    return copies;
}

// Read and write roots are merged, so a directory held with both accesses is listed once.
expected<std::vector<std::string>, CapabilityError> HeldCapabilities::dirs() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    std::vector<std::string> dirs;
    for (const auto &capability : *held_)
        if (auto *dir = dynamic_cast<const DirCapability *>(capability.get()))
            dirs.push_back(dir->root());
    sort_paths(dirs);
    return dirs;
}

// No connect capability with a proxy is not an error: the result is an empty optional.
expected<std::optional<SocketAddress>, CapabilityError> HeldCapabilities::proxy_port() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    for (const auto &capability : *held_)
        if (auto *connect = dynamic_cast<const ConnectCapability *>(capability.get()))
            if (connect->proxy())
                return connect->proxy();
    return std::optional<SocketAddress>();
}

// Searches in the same order as proxy_port, so the credential comes from the same capability as
// the address.
expected<std::string, CapabilityError> HeldCapabilities::proxy_credential() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    for (const auto &capability : *held_)
        if (auto *connect = dynamic_cast<const ConnectCapability *>(capability.get()))
            if (connect->proxy())
                return connect->credential();
    return std::string();
}

// Takes the exclusive lock because it changes the capabilities, and it replaces any proxy and
// credential set before on every connect capability.
bool HeldCapabilities::attach_proxy(const SocketAddress &proxy, const std::string &credential) {
    std::unique_lock lock(lock_);
    if (!held_)
        return false;
    for (auto &capability : *held_)
        if (auto *connect = dynamic_cast<ConnectCapability *>(capability.get()))
            connect->set_proxy(proxy, credential);
    return true;
}

// Unlike the other queries, a revoked set gives an empty list, not an error. The time to live is
// ignored, and empty values are skipped.
std::vector<std::string> HeldCapabilities::secret_values() const {
    std::shared_lock lock(lock_);
    std::vector<std::string> out;
    if (!held_)
        return out;
    for (const auto &capability : *held_)
        if (auto *secret = dynamic_cast<const SecretCapability *>(capability.get()))
            if (secret->value() && !secret->value()->empty())
                out.push_back(*secret->value());
    return out;
}

expected<std::vector<std::pair<std::string, std::string>>, CapabilityError>
HeldCapabilities::secrets() const {
    std::shared_lock lock(lock_);
    if (!held_)
        return unexpected(CapabilityError::revoked(step_));
    // One reading of the clock, so every secret is judged live or expired at the same instant.
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &capability : *held_)
        if (auto *secret = dynamic_cast<const SecretCapability *>(capability.get()))
            if (auto value = secret->live_value(now))
                out.emplace_back(secret_variable_name(secret->name()), std::move(*value));
    // Pairs sort by variable name, then by value. Two names that map to the same variable, such as
    // "a-b" and "a_b", both stay.
    std::sort(out.begin(), out.end());
    return out;
}

// Works byte by byte on UTF-8. "é-x" gives QUILLMARSH_SECRET___X: the two bytes of é make one "_",
// "-" makes another, and x is upper-cased. An empty name gives the bare prefix.
std::string secret_variable_name(std::string_view name) {
    std::string out = "QUILLMARSH_SECRET_";
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            // Subtracting 32 turns an ASCII lower-case letter into its upper-case form.
            out += alnum ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '_';
            ++i;
            continue;
        }
        // One "_" per character outside ASCII: skip its continuation bytes.
        out += '_';
        ++i;
        // UTF-8 continuation bytes have the form 10xxxxxx, so they are skipped until the next lead
        // byte or the end.
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80)
            ++i;
    }
    return out;
}

} // namespace qm::sandbox
