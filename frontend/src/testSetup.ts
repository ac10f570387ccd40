import { configure } from "@testing-library/react";

// waitFor and findBy* give up after one second by default, which a busy machine can spend before the
// page has rendered at all; they return as soon as the state is there, so a long limit only costs time
// when a test is going to fail anyway.
configure({ asyncUtilTimeout: 20_000 });
