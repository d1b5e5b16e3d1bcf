// Fetching, assembling and booting the guest.
#include "crash/guest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "crash/initramfs.hpp"
#include "support/command.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace {

// In the order insmod needs them: each after the ones it uses.
const char* const disk_drivers[] = {
    "kernel/drivers/virtio/virtio_ring.ko",
    "kernel/drivers/virtio/virtio.ko",
    "kernel/drivers/virtio/virtio_pci_legacy_dev.ko",
    "kernel/drivers/virtio/virtio_pci_modern_dev.ko",
    "kernel/drivers/virtio/virtio_pci.ko",
    "kernel/drivers/block/virtio_blk.ko",
    "kernel/crypto/crc32c_generic.ko",
    "kernel/lib/crc16.ko",
    "kernel/fs/mbcache.ko",
    "kernel/fs/jbd2/jbd2.ko",
    "kernel/fs/ext4/ext4.ko",
};

// Applies to each command separately, and to unpacking a package as well as to downloading it.
constexpr int download_seconds = 600;

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
  public:
    // Without LOCK_NB, flock waits until the current holder lets go. The lock belongs to the open
    // file, so O_CLOEXEC matters: a child that inherited the descriptor could keep the lock after
    // this object is gone. The file's contents are never used.
    explicit FileLock(const std::string& path)
        : descriptor_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (descriptor_ < 0 || flock(descriptor_, LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + path);
        }
    }
    // Closing the only descriptor releases the lock.
    ~FileLock() { close(descriptor_); }
    // A copy would close the same descriptor a second time and drop the lock early.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int descriptor_;
};

// Returns the full path of the one entry whose name starts with `prefix`, or "" when there is
// none. The scan goes on after a match so that a second one throws, rather than letting directory
// order choose between them.
std::string only_file_in(const std::string& directory, const std::string& prefix) {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            if (!found.empty()) {
                throw std::runtime_error("more than one " + prefix + " in " + directory);
            }
            found = entry.path().string();
        }
    }
    return found;
}

// Downloads `package` into `directory` through apt's own client; returns the .deb, or "" and
// sets `reason`.
std::string download(const std::string& apt_get, const std::string& package,
                     const std::string& directory, std::string& reason) {
    // apt-get download puts the .deb in its working directory, hence the run inside `directory`.
    const CommandResult got =
        run_command(Command{.words = {apt_get, "download", package},
                            .directory = directory,
                            .timeout = std::chrono::seconds(download_seconds)});
    if (got.status != 0) {
        reason = "apt-get download " + package + " failed: " + got.errors;
        return "";
    }
    // A .deb is named package_version_architecture. The underscore ends the package name, so a
    // longer name that starts the same way does not match.
    return only_file_in(directory, package + "_");
}

// Fetches and unpacks the packages; returns why it could not, or "".
std::string fetch(const std::string& directory) {
    const std::string apt_get = find_tool("apt-get");
    const std::string dpkg_deb = find_tool("dpkg-deb");
    if (apt_get.empty() || dpkg_deb.empty()) {
        return "apt-get and dpkg-deb are needed to fetch the guest's kernel and busybox";
    }
    const std::string packages = directory + "/packages";
    // A .deb left by an interrupted run could differ in version from the new one, and two files
    // for one package would make only_file_in throw.
    std::filesystem::remove_all(packages);
    std::filesystem::create_directories(packages);
    std::string reason;
    // linux-image-amd64 only depends on the kernel of the current release.
    const std::string meta = download(apt_get, "linux-image-amd64", packages, reason);
    if (meta.empty()) {
        return reason;
    }
    const CommandResult depends = run_command(
        Command{.words = {dpkg_deb, "-f", meta, "Depends"}, .timeout = std::chrono::seconds(60)});
    // Keeps the first dependency's bare name: "linux-image-N (= V), other" gives "linux-image-N".
    // With no separator in the output, the whole of it is taken.
    const std::string kernel_package =
        depends.output.substr(0, depends.output.find_first_of(" ,\n"));
    // The prefix check also stops an empty field or some other first dependency from being passed
    // on as the kernel package.
    if (depends.status != 0 || kernel_package.rfind("linux-image-", 0) != 0) {
        return "cannot tell the kernel package linux-image-amd64 depends on: " + depends.output;
    }
    // Both packages unpack into the same root, so /boot, /lib/modules and /bin/busybox are found
    // under one tree.
    for (const std::string& package : {kernel_package, std::string("busybox-static")}) {
        const std::string deb = download(apt_get, package, packages, reason);
        if (deb.empty()) {
            return reason;
        }
        const CommandResult unpacked =
            run_command(Command{.words = {dpkg_deb, "-x", deb, directory + "/root"},
                                .timeout = std::chrono::seconds(download_seconds)});
        if (unpacked.status != 0) {
            return "dpkg-deb -x " + deb + " failed: " + unpacked.errors;
        }
    }
    return "";
}

}  // namespace

// Looks for qemu before taking the lock, so a machine without it downloads nothing. Missing tools
// and failed downloads come back as a reason, while lock and file copy errors throw.
std::string prepare_guest_kit(const std::string& directory, GuestKit& kit) {
    kit.qemu = find_tool("qemu-system-x86_64");
    if (kit.qemu.empty()) {
        return "qemu-system-x86_64 is not installed (package qemu-system-x86)";
    }
    std::filesystem::create_directories(directory);
    // Held until the function returns. A second process waits here and then finds the finished kit
    // instead of fetching it again.
    const FileLock lock(directory + "/lock");
    // Only the few files the guest needs stay in the build tree, so that later runs need no
    // download and the unpacked kernel's hundreds of megabytes of modules do not linger.
    const std::string kept = directory + "/kit";
    kit.kernel = kept + "/vmlinuz";
    kit.modules = kept + "/modules";
    kit.busybox = kept + "/busybox";
    // The marker is written last, so its presence means that every copy below was finished.
    if (file_exists(kept + "/complete")) {
        return "";
    }
    // Leftovers of an unfinished run must go: copy_file throws on an existing target, and a second
    // kernel in the old root would make only_file_in throw.
    std::filesystem::remove_all(kept);
    std::filesystem::remove_all(directory + "/root");
    if (std::string reason = fetch(directory); !reason.empty()) {
        return reason;
    }
    const std::string root = directory + "/root";
    const std::string kernel = only_file_in(root + "/boot", "vmlinuz-");
    if (kernel.empty()) {
        return "the kernel package holds no vmlinuz";
    }
    // "vmlinuz-" is eight characters long, so "vmlinuz-N-amd64" leaves "N-amd64", the name of that
    // kernel's folder under lib/modules.
    const std::string modules =
        root + "/lib/modules/" + std::filesystem::path(kernel).filename().string().substr(8);
    // This also creates the kit folder itself, which the two copies below need.
    std::filesystem::create_directories(kit.modules);
    std::filesystem::copy_file(kernel, kit.kernel);
    std::filesystem::copy_file(root + "/bin/busybox", kit.busybox);
    // The drivers are flattened into one folder under their bare file names, so no two entries of
    // the list may share one. write_initramfs finds them by the same names.
    for (const char* driver : disk_drivers) {
        std::filesystem::copy_file(
            modules + "/" + driver,
            kit.modules + "/" + std::filesystem::path(driver).filename().string());
    }
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(directory + "/packages");
    // Comes after the cleanup: were the marker written first, a run stopped in between would leave
    // the unpacked tree behind, as later runs return early.
    write_file(kept + "/complete", "");
    return "";
}

void write_initramfs(const GuestKit& kit, const std::string& init_script,
                     const std::string& program, const std::string& path) {
    // Directories come before the files inside them, because the kernel unpacks the archive in
    // order and does not create missing parents.
    std::vector<ArchiveMember> members = {
        {"bin", S_IFDIR | 0755, ""},
        {"dev", S_IFDIR | 0755, ""},
        {"proc", S_IFDIR | 0755, ""},
        {"sys", S_IFDIR | 0755, ""},
        {"mnt", S_IFDIR | 0755, ""},
        {"modules", S_IFDIR | 0755, ""},
        {"bin/busybox", S_IFREG | 0755, read_file(kit.busybox)},
        {"init", S_IFREG | 0755, read_file(init_script)},
        {"quelvant", S_IFREG | 0755, read_file(program)},
    };
    for (const char* driver : disk_drivers) {
        const std::filesystem::path module(driver);
        members.push_back({"modules/" + module.filename().string(), S_IFREG | 0644,
                           read_file(kit.modules + "/" + module.filename().string())});
    }
    write_file(path, newc_archive(members));
}

// The serial port is qemu's standard output, so the captured output is the guest's console. A
// kernel panic asks for an immediate reboot, which -no-reboot turns into an exit instead of a wait
// for the deadline. The mount options and directory travel on the kernel command line and must
// hold no spaces; the disk and log paths sit in comma-separated options and must hold no commas.
std::string run_guest(const GuestKit& kit, const GuestBoot& boot) {
    // qemu's file driver opens an existing file and does not create one. Emptying it also removes
    // the entries of an earlier run.
    write_file(boot.write_log, "");
    // No KVM on the machines this runs on: plain emulation boots to the run in about ten seconds.
    const CommandResult run = run_command(Command{
        .words = {kit.qemu,
                  "-nodefaults",
                  "-no-user-config",
                  "-display",
                  "none",
                  "-serial",
                  "stdio",
                  "-m",
                  "256",
                  "-no-reboot",
                  "-rtc",
                  "base=" + boot.date + ",clock=vm",
                  "-kernel",
                  kit.kernel,
                  "-initrd",
                  boot.initramfs,
                  "-append",
                  "console=ttyS0 quiet panic=-1 crash_mount=" + boot.mount_options +
                      " crash_directory=" + boot.directory,
                  "-blockdev",
                  "driver=file,filename=" + boot.disk + ",node-name=disk",
                  "-blockdev",
                  "driver=file,filename=" + boot.write_log + ",node-name=log",
                  "-blockdev",
                  "driver=blklogwrites,file=disk,log=log,log-sector-size=512,node-name=logged",
                  "-device",
                  "virtio-blk-pci,drive=logged"},
        .timeout = std::chrono::seconds(300)});
    // Covers qemu itself only. Whether the guest mounted the disk and the program succeeded must
    // be read from the returned console, as a guest that fails can still end qemu with status 0.
    if (run.status != 0) {
        throw std::runtime_error("qemu ended with status " + std::to_string(run.status) + ": " +
                                 run.errors + "\nconsole:\n" + run.output);
    }
    return run.output;
}
