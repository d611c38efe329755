/*
 * SHA-256 of a block of bytes, so that a run can record exactly which file
 * judged it (the class tables as read). A small own implementation: one
 * call over bytes already in memory, the digest as 64 lower-case hex
 * digits.
 */
#ifndef CALBENCH_CONTROL_SHA256_H
#define CALBENCH_CONTROL_SHA256_H

#include <cstddef>
#include <cstdint>

#define SHA256_HEX_SIZE 65 /* 64 hex digits and the terminator */

/* The digest of size bytes at data into digest (32 bytes). */
void sha256(const void *data, size_t size, uint8_t digest[32]);

/* The digest of size bytes at data as 64 lower-case hex digits into hex. */
void sha256_hex(const void *data, size_t size, char hex[SHA256_HEX_SIZE]);

#endif
