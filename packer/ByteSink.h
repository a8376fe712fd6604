// Where the packer's output goes: the payload writer writes to one, the
// output file is one.
#ifndef ONEFILE_PACKER_BYTE_SINK_H
#define ONEFILE_PACKER_BYTE_SINK_H

#include <cstddef>

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(const void *data, size_t size) = 0;
};

#endif
