// Placeholder module so the build pipeline can be exercised; replaced by the real binding.
#include <Python.h>

static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_brindlex", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__brindlex(void) { return PyModule_Create(&kModule); }
