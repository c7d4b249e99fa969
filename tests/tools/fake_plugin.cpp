/* A library that looks like a plug-in of the host but is not a NAS plug-in of version 1.x. */
#include "vixDiskLibNasPlugin.h"

namespace {

VixError
FakeInit(VixDiskLibGenericLogFunc *, VixDiskLibGenericLogFunc *, VixDiskLibGenericLogFunc *)
{
   return VIX_OK;
}
void
FakeDone()
{
}

VixDiskLibPlugin gFake = {FAKE_MAJOR,   0,         static_cast<VixDiskLibPluginType>(FAKE_TYPE),
                          "FakePlugin", &FakeInit, &FakeDone};
VixDiskLibPlugin *gList[] = {&gFake, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint;
VixDiskLibPlugin **VixDiskLibPlugin_EntryPoint = gList;
