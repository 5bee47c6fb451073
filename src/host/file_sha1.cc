// The SHA-1 digest of an open file's whole contents, with OpenSSL.
#include <openssl/evp.h>

#include <cerrno>

#include "host/replace_file_internal.h"

namespace kolt::host {

int sha1OfFile(const SystemCalls& calls, int fd, unsigned char* digest) {
  if (fd < 0 || digest == nullptr) return EINVAL;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return ENOMEM;
  int rc = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 ? 0 : EINVAL;
  // pread from offset 0: the descriptor's position is neither used nor moved.
  unsigned char buffer[65536];
  off_t offset = 0;
  while (rc == 0) {
    const ssize_t n = calls.pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno != EINTR) rc = errno;
      continue;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(context, buffer, static_cast<size_t>(n)) != 1) rc = EINVAL;
    offset += n;
  }
  unsigned int length = 0;
  if (rc == 0 && (EVP_DigestFinal_ex(context, digest, &length) != 1 || length != 20)) rc = EINVAL;
  EVP_MD_CTX_free(context);
  return rc;
}

}  // namespace kolt::host

extern "C" int vn_sha1_fd(int fd, unsigned char* digest) {
  return kolt::host::sha1OfFile(kolt::host::hostSystemCalls(), fd, digest) == 0 ? 0 : 1;
}
