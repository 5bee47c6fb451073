// HTTPS exchanges over libcurl for the PosixEnv (Env::httpsRequest).
#ifndef KOLT_PLATFORM_HTTPS_CLIENT_H
#define KOLT_PLATFORM_HTTPS_CLIENT_H

#include "kolt/env.h"

namespace kolt {

// One exchange on a new connection: https only, no redirects, no proxy
// from the environment, the peer and its host name verified against the
// system trust bundle plus the PEM files of kolt's trust store (read through
// `env`, so below its root). SIGPIPE is kept from the caller. Returns 0 when
// a whole response arrived; otherwise an errno value: EACCES (certificate
// refused), ETIMEDOUT, EFBIG (response over the limit), ECONNREFUSED,
// EHOSTUNREACH, EINVAL (bad URL or request), EIO (transfer cut or reset).
int performHttpsRequest(Env& env, const HttpsRequest& request, HttpsResponse* response);

}  // namespace kolt

#endif  // KOLT_PLATFORM_HTTPS_CLIENT_H
