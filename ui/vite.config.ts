import { defineConfig } from 'vite';

// React's automatic JSX runtime through esbuild alone: the React plugin is not needed for a
// production build, and not every machine we build on can install it.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  // The service's development mode forwards everything that is not the API to this address.
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one style sheet: the service embeds exactly what is in dist/.
    cssCodeSplit: false,
    assetsInlineLimit: 4096,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
