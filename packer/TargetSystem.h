// The system a packed file runs on: the system of its launcher and of the
// program the launcher starts, which must agree.
#ifndef ONEFILE_PACKER_TARGET_SYSTEM_H
#define ONEFILE_PACKER_TARGET_SYSTEM_H

enum class TargetSystem { Windows, Linux };

// The processor of a Linux launcher and of the ELF program it starts, which
// must agree too: a launcher execs its program, it emulates nothing.
enum class LinuxMachine { X86_64, Aarch64 };

#endif
