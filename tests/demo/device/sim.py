"""The simulated machine the demo's installer sees: a live stick and two
target disks laid out as the kernel and udev do it, and a "sudo" that runs a
simulated install script instead of touching any disk."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SECTOR = 512

# name, size in bytes, model, removable
DISKS = [
    ("nvme0n1", 512_110_190_592, "Samsung SSD 980 PRO 512GB", False),
    ("sda", 1_000_204_886_016, "WDC WD10EZEX-00B", False),
    ("sdb", 15_631_122_432, "SanDisk Ultra Fit", True),  # the live stick
]
LIVE = "sdb"


def installer(build):
    """The installer as built, taking its disks from the simulated machine."""
    return os.path.join(build, "tests", "demo", "device", "installer-demo")


def link(target, name):
    if not os.path.lexists(name):
        os.symlink(target, name)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make(state, env):
    """Lays the tree out under STATE/machine; gives the installer's environment."""
    root = os.path.join(state, "machine")
    block, cls = os.path.join(root, "sys", "block"), os.path.join(root, "sys", "class", "block")
    for d in (block, cls, os.path.join(root, "dev", "disk", "by-label")):
        os.makedirs(d, exist_ok=True)
    for name, size, model, removable in DISKS:
        dev = os.path.join(root, "sys", "devices", "pci0000:00", "block", name)
        write(os.path.join(dev, "size"), f"{size // SECTOR}\n")
        write(os.path.join(dev, "removable"), "1\n" if removable else "0\n")
        write(os.path.join(dev, "device", "model"), model + "\n")
        link(os.path.relpath(dev, block), os.path.join(block, name))
        link(os.path.relpath(dev, cls), os.path.join(cls, name))
    part = os.path.join(root, "sys", "devices", "pci0000:00", "block", LIVE, LIVE + "1")
    write(os.path.join(part, "partition"), "1\n")
    link(os.path.relpath(part, cls), os.path.join(cls, LIVE + "1"))
    write(os.path.join(root, "dev", LIVE + "1"), "")
    link("../../" + LIVE + "1", os.path.join(root, "dev", "disk", "by-label", "tamsel_live"))

    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    link(os.path.join(HERE, "sudo"), os.path.join(bin_dir, "sudo"))
    return dict(env, TAMSEL_DEMO_MACHINE=root, PATH=bin_dir + os.pathsep + env.get("PATH", ""))
