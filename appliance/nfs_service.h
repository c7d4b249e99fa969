// NFS version 2 with the offload extensions, over the exports' directories.
#pragma once

#include <memory>

#include "exports.h"
#include "program.h"

namespace zandonfs::appliance {

std::unique_ptr<Program> MakeNfsProgram(const Exports &exports, HandleTable &handles);

}  // namespace zandonfs::appliance
