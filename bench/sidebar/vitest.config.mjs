export default {
  // React as the application ships it: the production build, not the development checks.
  esbuild: { jsx: "automatic", jsxDev: false },
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["sidebar.bench.tsx"],
    testTimeout: 300000,
  },
};
