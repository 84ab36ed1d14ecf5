/*
** Password protection at rest.
**
** Passwords saved in configuration files are sealed with a secret key
** that belongs to the desktop user, so that only the same user (any of
** the programs running as that user) can turn them back into clear
** text. The key lives in a key file of its own, created on first use
** with mode 0600. Its location, in order of precedence:
**
**   $CORVANE_KEY_FILE
**   $CORVANE_CONFIG_DIR/protect.key
**   $XDG_CONFIG_HOME/corvane/protect.key
**   $HOME/.config/corvane/protect.key
**
** A protected text starts with AG_PROTECT_MARKER, a prefix that no
** Base64 text can carry, followed by the Base64 of the nonce and the
** sealed bytes; so readers can tell it apart from a plain text saved by
** an older version.
**
** All functions are safe to call from several threads and processes.
** Every returned text is allocated with malloc(); the caller frees it.
*/
#ifndef CORVANE_AGPROTECT_H
#define CORVANE_AGPROTECT_H

#ifdef __cplusplus
extern "C" {
#endif

#define AG_PROTECT_MARKER "$cvp1$"

/* Seals a clear text. Returns the protected text, or NULL when clear is
** NULL, the key cannot be read or created, or memory runs out. */
char *AGProtectText(const char *clear);

/* Opens a protected text. Returns the clear text, or NULL when the text
** is NULL, not protected, damaged, sealed with another key, or the key
** is unavailable. Never returns partial or garbled text. */
char *AGUnprotectText(const char *text);

/* 1 when text carries the protected-form marker, else 0. */
int AGProtectIsProtected(const char *text);

/* The key file path that would be used now (environment resolved), or
** NULL when no location can be found. */
char *AGProtectKeyFilePath(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_AGPROTECT_H */
