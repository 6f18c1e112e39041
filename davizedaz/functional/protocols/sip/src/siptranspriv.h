// Timer values of the transactions, in one place (milliseconds).
#pragma once

#define SIPTRANS_T1_MS 500u
#define SIPTRANS_T2_MS 4000u
#define SIPTRANS_TIMER_B_MS 32000u           // client transaction (B, F), from the first send
#define SIPTRANS_INVITE_ANSWERED_MS 180000u  // INVITE client after its first answer
#define SIPTRANS_CANCELLED_MS 30000u         // INVITE client in Proceeding once cancelled
#define SIPTRANS_SERVER_WAIT_MS 30000u       // non-INVITE server waiting for the user's answer
#define SIPTRANS_TIMER_2XX_MS 32000u         // INVITE server after a 2xx
#define SIPTRANS_TIMER_H_MS 32000u           // INVITE server after a 3xx..6xx
#define SIPTRANS_TIMER_D_MS 5000u
#define SIPTRANS_TIMER_K_MS 5000u
#define SIPTRANS_TIMER_I_MS 5000u
#define SIPTRANS_TIMER_J_MS 32000u
