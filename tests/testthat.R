library(testthat)
library(travo)

test_check("travo")
