/* The groups of the C test program; each runs in its own process (see main.c). */
#ifndef QL_TEST_GROUPS_H
#define QL_TEST_GROUPS_H

void group_core(void);
void group_last_error(void);
void group_settings(void);
void group_settings_unwritable(void);
void group_permissions(void);
void group_permissions_x(void);
void group_report(void);
void group_listener(void);
void group_events(void);
void group_junk(void);
void group_approvals(void);
void group_cli_host(void);
void group_cli_info(void);
void group_account(void);
void group_contacts(void);
void group_profile(void);

#endif
