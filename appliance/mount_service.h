// MOUNT version 1 over the exports.
#pragma once

#include <memory>

#include "exports.h"
#include "program.h"

namespace zandonfs::appliance {

std::unique_ptr<Program> MakeMountProgram(const Exports &served, HandleTable &handles);

}  // namespace zandonfs::appliance
