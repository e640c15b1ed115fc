// core/version.cpp: the engine's fixed version constants.
#include "core/version.h"

namespace qm {

std::string_view engine_version() {
    return ENGINE_VERSION;
}

} // namespace qm
