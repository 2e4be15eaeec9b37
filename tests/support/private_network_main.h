/* The main of a test program whose tests run inside a private network and
 * resolver (private_network.h): enters it before any thread starts, says
 * when it could not (the tests that need it then skip), and runs the tests
 * with `environment` (owned by GoogleTest from then on). */
#ifndef TESTS_SUPPORT_PRIVATE_NETWORK_MAIN_H
#define TESTS_SUPPORT_PRIVATE_NETWORK_MAIN_H

#include <gtest/gtest.h>

#include <cstdio>

#include "private_network.h"

inline int run_in_private_network(Private_network &network, int argc,
                                  char **argv,
                                  ::testing::Environment *environment) {
  network.enter();  // before any thread starts
  ::testing::InitGoogleTest(&argc, argv);
  if (!network.entered())
    std::printf("[ network  ] not in a private network: %s\n",
                network.error().c_str());
  ::testing::AddGlobalTestEnvironment(environment);
  return RUN_ALL_TESTS();
}

#endif
