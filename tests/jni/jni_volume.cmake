# Java tests of the volume, block, snapshot and key-value store natives.
velk_add_java_test(volumes VolumeTest)
velk_add_java_test(kvstores KvStoreTest)
