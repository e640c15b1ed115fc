// tests/tools/host_probe.cpp: prints what the sandbox's host probe finds on this machine, as a
// pool without our interposer, with its filter and with its view would see it.
#include <cstdio>

#include <fmt/format.h>

#include "sandbox/host.h"

int main() {
    using namespace qm::sandbox;
    HostEnforcement host = HostEnforcement::probe();
    auto modes = [](const HostEnforcement &h) {
        return fmt::format("filesystem {}, network {}, process {}, environment {}, secret {}",
                           qm::cbor_text(h.modes.filesystem), qm::cbor_text(h.modes.network),
                           qm::cbor_text(h.modes.process), qm::cbor_text(h.modes.environment),
                           qm::cbor_text(h.modes.secret));
    };
    std::printf("landlock abi: %d\n", host.landlock_abi);
    std::printf("seccomp filters: %s\n", host.seccomp ? "yes" : "no");
    std::printf("pid namespace: %s\n", !host.namespaces.pid   ? "none"
                                       : host.namespaces.user ? "inside a user namespace"
                                                              : "yes");
    if (host.cgroup)
        std::printf("cgroup v%d: memory %s, pids %s\n", host.cgroup->version,
                    host.cgroup->memory_dir.empty() ? "-" : host.cgroup->memory_dir.c_str(),
                    host.cgroup->pids_dir.empty() ? "-" : host.cgroup->pids_dir.c_str());
    else
        std::printf("cgroup: none writable\n");
    std::printf("plain: %s (%s)\n", host.describe().c_str(), modes(host).c_str());
    HostEnforcement filtered = host.interposed(false);
    std::printf("filtered: %s (%s)\n", filtered.describe().c_str(), modes(filtered).c_str());
    HostEnforcement view = host.interposed(true);
    std::printf("in a view: %s (%s)\n", view.describe().c_str(), modes(view).c_str());
}
