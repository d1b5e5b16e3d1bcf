// The tiny Linux guest of the power-cut test: Debian's kernel and busybox, fetched as packages
// into the build tree and unpacked there, booted under qemu's plain emulation with its one disk
// behind the blklogwrites driver, which logs every write the disk receives.
#pragma once

#include <string>

struct GuestKit {
    std::string kernel;   // the kernel image
    std::string modules;  // the folder of the disk's drivers, as kernel modules
    std::string busybox;  // the static busybox
    std::string qemu;     // qemu-system-x86_64
};

// Fetches and unpacks the packages into `directory`, keeping what the guest needs, unless an
// earlier run did (several test processes may ask at once: they take turns). Returns "" with `kit`
// filled, or why the guest cannot be made here.
std::string prepare_guest_kit(const std::string& directory, GuestKit& kit);

// An initramfs holding busybox, the disk's drivers, `init_script` as /init and `program` as
// /quelvant, written to `path`.
void write_initramfs(const GuestKit& kit, const std::string& init_script,
                     const std::string& program, const std::string& path);

struct GuestBoot {
    std::string initramfs;
    std::string disk;       // a raw disk image, which the run changes
    std::string write_log;  // made anew: every write, flush and discard of the disk
    std::string mount_options;
    std::string directory;  // on the disk, where quelvant runs
    std::string date;       // the guest's clock at boot, "YYYY-MM-DDTHH:MM:SS"
};

// Boots the guest, which runs quelvant once and powers off; returns its console, or throws when
// qemu fails or outlives its deadline.
std::string run_guest(const GuestKit& kit, const GuestBoot& boot);
