#include "prepare/facts.h"
