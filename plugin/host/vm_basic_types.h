/* Basic scalar types of the host's virtual-disk library interface. */
#ifndef ZANDONFS_HOST_VM_BASIC_TYPES_H
#define ZANDONFS_HOST_VM_BASIC_TYPES_H

#include <stdint.h>

typedef char Bool;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint32_t uint32;
typedef uint64_t uint64;

#endif
