// The system a packed file runs on: the system of its launcher and of the
// program the launcher starts, which must agree.
#ifndef ONEFILE_PACKER_TARGET_SYSTEM_H
#define ONEFILE_PACKER_TARGET_SYSTEM_H

enum class TargetSystem { Windows, Linux };

#endif
