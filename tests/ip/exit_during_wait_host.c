/* A host that returns from main while another of its threads waits for an
 * IP reply. It plays the terminal itself: a listener on port 9002 that
 * queues the request connection and never answers. Prints "waiting" once
 * the wait has begun; the exit status is main's 0 unless the library ends
 * the process on its way out. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "qor_pos_sdk.h"

static sem_t sent;

static void* send_and_wait(void* unused) {
    (void)unused;
    if (QOR_SendDataByIp(L"{\"exit\":\"during wait\"}", 20000) != 0 || QOR_GetErrorCode() != 0) {
        fprintf(stderr, "send failed: %d\n", QOR_GetErrorCode());
        return NULL;
    }
    printf("waiting\n");
    fflush(stdout);
    sem_post(&sent);
    QOR_WaitForResponse();
    printf("the wait returned before exit\n");
    return NULL;
}

int main(void) {
    const int terminal = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons(9002);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (terminal < 0 || bind(terminal, (struct sockaddr*)&address, sizeof address) != 0 || listen(terminal, 4) != 0) {
        perror("terminal");
        return 2;
    }
    if (QOR_InitIpConnection(L"127.0.0.1", L"exit-key") != 0) return 3;
    pthread_t waiter;
    if (sem_init(&sent, 0, 0) != 0 || pthread_create(&waiter, NULL, send_and_wait, NULL) != 0) return 4;
    pthread_detach(waiter);
    /* Once the request is out, give the wait time to be under way. */
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 20;
    if (sem_timedwait(&sent, &limit) != 0) return 5;
    const struct timespec pause = {0, 300 * 1000 * 1000};
    nanosleep(&pause, NULL);
    return 0;
}
