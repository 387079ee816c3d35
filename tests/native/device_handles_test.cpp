// Handle numbering needs a process in which no device was created before.
#include "host_fixture.h"

TEST(DeviceHandles, CountUpFromOneAndAreNotReused)
{
    MvHost &mv = loaded_host();
    EXPECT_EQ(mv.mv_device_new(), 1u);
    EXPECT_EQ(mv.mv_device_new(), 2u);
    mv.mv_device_close(1);
    EXPECT_EQ(mv.mv_device_new(), 3u);
    EXPECT_EQ(mv.mv_device_setup(1), -3) << "a closed handle is gone";
    mv.mv_device_close(2);
    mv.mv_device_close(3);
}
