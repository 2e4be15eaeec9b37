/* Authentication plug-ins: the descriptor, the client channel and the
 * per-attempt info record.
 *
 * For a login to an account bound to an authentication plug-in the host
 * calls `authenticate_user` on the connecting client's thread with a channel
 * to the client and the info record of the attempt.
 */
#ifndef QUARN_HOST_AUTH_H
#define QUARN_HOST_AUTH_H

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_AUTH_INTERFACE_VERSION 0x0201

/* authenticate_user results. */
#define QUARN_AUTH_ACCEPT (-1)
#define QUARN_AUTH_REJECT 0

/* Authentication flags. */
#define QUARN_AUTH_FLAG_PRIVILEGED_USER_FOR_PASSWORD_CHANGE 1

#define QUARN_USERNAME_LENGTH 96 /* authenticated_as holds this + NUL */
#define QUARN_EXTERNAL_USER_LENGTH 511

/* The channel to the client. */
struct plugin_vio {
  /* 1st: read one packet; *buf points into the channel's memory, valid until
   * the next read. Returns its length, negative on error. */
  int (*read_packet)(struct plugin_vio *vio, unsigned char **buf);
  /* 2nd: send one packet; 0 success. */
  int (*write_packet)(struct plugin_vio *vio, const unsigned char *packet,
                      int packet_len);
};

/* One connection attempt. The host owns it; the plug-in writes only
 * authenticated_as, external_user and password_used. */
struct auth_info {
  const char *user_name;   /* login name, zero-terminated */
  const char *auth_string; /* account's authentication string */
  unsigned int auth_string_length;
  char authenticated_as[QUARN_USERNAME_LENGTH +
                        1]; /* host sets the login name */
  char external_user[QUARN_EXTERNAL_USER_LENGTH + 1]; /* empty until set */
  int password_used;      /* 1: a password was given */
  const char *host_or_ip; /* client host or address */
};

struct st_auth_descriptor {
  int interface_version;          /* QUARN_AUTH_INTERFACE_VERSION */
  const char *client_auth_plugin; /* client side the plug-in talks to */
  int (*authenticate_user)(struct plugin_vio *vio, struct auth_info *info);
  /* Turns the administrator's text into the stored authentication string.
   * *outbuflen is the capacity on entry and the length on return. 0 success,
   * 1 failure (the account is not created). */
  int (*generate_authentication_string)(char *outbuf, unsigned int *outbuflen,
                                        const char *inbuf,
                                        unsigned int inbuflen);
  /* 0: the stored string is acceptable. */
  int (*validate_authentication_string)(char *const buf, unsigned int length);
  int (*set_salt)(const char *password, unsigned int password_len,
                  unsigned char *salt, unsigned char *salt_len);
  unsigned long authentication_flags;
  /* May be null. */
  int (*compare_password_with_hash)(const char *hash, unsigned long hash_length,
                                    const char *cleartext,
                                    unsigned long cleartext_length,
                                    int *is_error);
};

#ifdef __cplusplus
}
#endif

#endif
