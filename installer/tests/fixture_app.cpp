// The installer on a machine of fixture disks, for black-box tests through
// the accessibility tree:
//
//   installer-fixture
//
// Lists a 500 GB SSD, a removable 62 GB stick and a 2 TB NVMe disk, started
// from a fourth stick. The install script is whatever "sudo" the test puts
// on PATH.
#include "sysfs_fixture.hpp"
#include "window.hpp"

int main() {
    installer::test::Sysfs sys("fixture");
    sys.disk("sda", 976773168, "Samsung SSD 870 EVO 500GB");
    sys.disk("sdb", 121110528, "SanDisk Extreme", "1\n");
    sys.disk("nvme0n1", 3907029168, "WD Blue SN580 2TB");
    sys.disk("sdc", 60063744, "Tamsel Stick", "1\n");
    sys.partition("sdc", "sdc1");
    sys.live_label("sdc1");

    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Installer", G_APPLICATION_NON_UNIQUE));
    tamsel::connect(app.get(), "startup",
                    [](GApplication* a) { installer::add_shortcuts(ADW_APPLICATION(a)); });
    tamsel::connect(app.get(), "activate",
                    [&](GApplication* a) { installer::build(ADW_APPLICATION(a), sys.sources()); });
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
}
