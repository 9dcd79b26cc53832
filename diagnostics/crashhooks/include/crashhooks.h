/* The crash handler installs itself when its library is loaded; dhsetca does
 * nothing and exists so that callers link (and so load) the library. */
#ifndef QLIX_CRASHHOOKS_H
#define QLIX_CRASHHOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void dhsetca(void);

#ifdef __cplusplus
}
#endif

#endif
